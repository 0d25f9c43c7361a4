#pragma once
// The store directory: entries and the machine key, reached only through a descriptor of the
// directory, never by following a link in it.

#include "secretBytes.h"

#include <basalt/fileIo.h>

#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace Dr::Credentials {

// The file name of key's entry: hex of its SHA-256, so no key can name another path.
std::string EntryFileName(const std::string& key);

constexpr char MachineKeyFileName[] = "machine.key";

// What tells one version of a file or directory from another without reading it.
struct FileIdentity {
   dev_t device = 0;
   ino_t inode = 0;
   uid_t owner = 0;
   mode_t mode = 0;
   off_t size = 0;
   timespec modified{};

   bool operator==(const FileIdentity& other) const;
};

// The process keeps the store directory it opened last and the machine key it read from it, so
// that a call costs a look at both instead of opening and reading them; either is opened or read
// again once it changes on disk, and the kept key is wiped when it is replaced and at exit.

class StoreDirectory {
public:
   enum class ReadResult { Ok, NoSize, ReadFailed };

   explicit StoreDirectory(std::string path) : _path(std::move(path)) {}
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
   // and create is set; always flushed when made. A missing key is never made while entries sealed
   // under the lost one remain: ErrorCode() is ENOKEY then.
   bool LoadMachineKey(bool create, SecretBytes& key);
   // Removes every entry, then the machine key, so that the next store starts over with a new key;
   // removed counts the entries.
   bool Reset(bool sync, size_t& removed);

private:
   int Fd() const { return _directory->Get(); }
   bool Fail(const std::string& what, const std::string& name, int errorCode);
   bool CreateMachineKey();
   bool ReadMachineKey(bool create, SecretBytes& key);
   // The names of the files the store made here: entries, the machine key and temporary files.
   bool ListOwnFiles(std::vector<std::string>& names);
   bool HasEntries();

   const std::string _path;
   std::shared_ptr<const Basalt::System::UniqueFd> _directory;
   std::string _error;
   // Of the file last read.
   FileIdentity _read;
   int _errorCode = 0;
};

} // namespace Dr::Credentials
