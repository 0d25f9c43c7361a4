#pragma once
// The store directory: entries and the machine key, reached only through a descriptor of the
// directory, never by following a link in it.

#include "secretBytes.h"

#include <string>

namespace Dr::Credentials {

// The file name of key's entry: hex of its SHA-256, so no key can name another path.
std::string EntryFileName(const std::string& key);

constexpr char MachineKeyFileName[] = "machine.key";

class StoreDirectory {
public:
   enum class ReadResult { Ok, NoSize, ReadFailed };

   explicit StoreDirectory(std::string path) : _path(std::move(path)) {}
   ~StoreDirectory();
   StoreDirectory(const StoreDirectory&) = delete;
   StoreDirectory& operator=(const StoreDirectory&) = delete;

   // Opens the directory, making it (0700) when create is set; one found there must be a private
   // directory of this user (Basalt::System::OpenPrivateDirectory). On failure Error() tells why
   // and ErrorCode() is ENOENT for a missing one.
   bool Open(bool create);
   const std::string& Error() const { return _error; }
   // The errno of the last failure.
   int ErrorCode() const { return _errorCode; }

   // NoSize: the file is missing, not a regular file, or cannot be opened.
   ReadResult Read(const std::string& name, SecretBytes& data);
   bool Exists(const std::string& name);
   // Atomically: a temporary file (0600), flushed, renamed over name, then the directory flushed;
   // without sync nothing is flushed.
   bool Write(const std::string& name, const unsigned char* data, size_t size, bool sync);
   bool Remove(const std::string& name, bool sync);
   // The 32-byte machine key (0600, owned by this user), made from the random source when missing
   // and create is set; always flushed when made.
   bool LoadMachineKey(bool create, SecretBytes& key);

private:
   bool Fail(const std::string& what, const std::string& name, int errorCode);
   bool CreateMachineKey();

   const std::string _path;
   int _fd = -1;
   std::string _error;
   // Of the file last read.
   unsigned _readOwner = 0;
   unsigned _readMode = 0;
   int _errorCode = 0;
};

} // namespace Dr::Credentials
