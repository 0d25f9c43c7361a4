#include "storeDirectory.h"

#include "protection.h"

#include <basalt/fileIo.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string_view>

namespace Dr::Credentials {

namespace {

// Entries and the machine key are small; anything larger is not ours.
constexpr off_t MaxFileSize = 1 << 20;
constexpr std::string_view EntrySuffix = ".cred";
constexpr std::string_view TemporaryMark = ".tmp-";

bool IsEntryName(std::string_view name)
{
   return name.size() > EntrySuffix.size() && name.substr(name.size() - EntrySuffix.size()) == EntrySuffix;
}

std::string Hex(const unsigned char* bytes, size_t size)
{
   static constexpr char digits[] = "0123456789abcdef";
   std::string text;
   text.reserve(size * 2);
   for (size_t i = 0; i < size; ++i) {
      text += digits[bytes[i] >> 4];
      text += digits[bytes[i] & 0x0F];
   }
   return text;
}

// WriteFully with the error left in errno, as the callers' other steps report theirs.
bool WriteAll(int fd, const unsigned char* data, size_t size)
{
   const int error = Basalt::System::WriteFully(fd, data, size);
   errno = error != 0 ? error : errno;
   return error == 0;
}

bool ReadAll(int fd, unsigned char* data, size_t size)
{
   while (size > 0) {
      const ssize_t got = ::read(fd, data, size);
      if (got < 0 && errno == EINTR) {
         continue;
      }
      if (got <= 0) {
         errno = got == 0 ? EIO : errno; // the file shrank under us
         return false;
      }
      data += got;
      size -= static_cast<size_t>(got);
   }
   return true;
}

class Descriptor {
public:
   explicit Descriptor(int fd) : _fd(fd) {}
   ~Descriptor()
   {
      if (_fd >= 0) {
         ::close(_fd);
      }
   }
   Descriptor(const Descriptor&) = delete;
   Descriptor& operator=(const Descriptor&) = delete;
   int Get() const { return _fd; }
   // The result of close, which can report a failed write.
   bool Close()
   {
      const int fd = _fd;
      _fd = -1;
      return ::close(fd) == 0;
   }

private:
   int _fd;
};

// A name no entry, key file or other writer's temporary file has.
bool TemporaryName(const std::string& name, std::string& temporary)
{
   unsigned char suffix[8];
   if (!RandomBytes(sizeof(suffix), suffix)) {
      return false;
   }
   temporary = name + std::string(TemporaryMark) + Hex(suffix, sizeof(suffix));
   return true;
}

FileIdentity IdentityOf(const struct stat& status)
{
   return {status.st_dev, status.st_ino, status.st_uid, status.st_mode, status.st_size, status.st_mtim};
}

// A directory's size and time change with every entry written in it: only what it is counts.
FileIdentity DirectoryIdentityOf(const struct stat& status)
{
   return {status.st_dev, status.st_ino, status.st_uid, status.st_mode, 0, {}};
}

// A file changed again within the file system's time stamp granularity (a scheduler tick) of the
// read would look unchanged: a key is kept only once its time stamp is clearly older than the read.
bool Settled(const FileIdentity& identity)
{
   constexpr int64_t Margin = 50'000'000; // nanoseconds, several ticks at any usual tick rate
   timespec now {};
   ::clock_gettime(CLOCK_REALTIME, &now);
   const auto nanos = [](const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
   return nanos(identity.modified) + Margin < nanos(now);
}

// The store directory opened last and the machine key read from it (empty until read).
struct OpenedStore {
   std::string path;
   std::shared_ptr<const Basalt::System::UniqueFd> directory;
   FileIdentity directoryIdentity;
   SecretBytes key;
   FileIdentity keyIdentity;
};

std::mutex openedMutex;

OpenedStore& Opened()
{
   static OpenedStore opened;
   return opened;
}

} // namespace

bool FileIdentity::operator==(const FileIdentity& other) const
{
   return device == other.device && inode == other.inode && owner == other.owner && mode == other.mode &&
          size == other.size && modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::string EntryFileName(const std::string& key)
{
   unsigned char digest[EVP_MAX_MD_SIZE];
   unsigned int size = 0;
   if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
      throw std::bad_alloc(); // the only way a SHA-256 of memory fails
   }
   return Hex(digest, size) + std::string(EntrySuffix);
}

bool StoreDirectory::Fail(const std::string& what, const std::string& name, int errorCode)
{
   _errorCode = errorCode;
   _error = what + " '" + (name.empty() ? _path : _path + "/" + name) + "': " + std::strerror(errorCode);
   return false;
}

bool StoreDirectory::Open(bool create)
{
   // The path must still name the directory that was opened, unchanged in owner and mode.
   struct stat status {};
   if (::fstatat(AT_FDCWD, _path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      std::lock_guard<std::mutex> lock(openedMutex);
      const OpenedStore& opened = Opened();
      if (opened.directory && opened.path == _path && opened.directoryIdentity == DirectoryIdentityOf(status)) {
         _directory = opened.directory;
         return true;
      }
   }
   std::string reason;
   auto directory = std::make_shared<const Basalt::System::UniqueFd>(Basalt::System::OpenPrivateDirectory(_path, create, reason));
   if (directory->Get() < 0) {
      _errorCode = errno;
      _error = "The credentials directory '" + _path + "' " + reason;
      return false;
   }
   _directory = directory;
   if (::fstat(directory->Get(), &status) != 0) {
      return true; // usable, only not kept
   }
   std::lock_guard<std::mutex> lock(openedMutex);
   OpenedStore& opened = Opened();
   opened.path = _path;
   opened.directory = std::move(directory);
   opened.directoryIdentity = DirectoryIdentityOf(status);
   opened.key = SecretBytes();
   return true;
}

StoreDirectory::ReadResult StoreDirectory::Read(const std::string& name, SecretBytes& data)
{
   Descriptor file(::openat(Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
   struct stat status {};
   if (file.Get() < 0 || ::fstat(file.Get(), &status) != 0) {
      Fail("Could not open", name, errno);
      return ReadResult::NoSize;
   }
   if (!S_ISREG(status.st_mode) || status.st_size > MaxFileSize) {
      Fail("Not a credentials file", name, S_ISREG(status.st_mode) ? EFBIG : EINVAL);
      return ReadResult::NoSize;
   }
   _read = IdentityOf(status);
   SecretBytes bytes(static_cast<size_t>(status.st_size));
   if (!ReadAll(file.Get(), bytes.Data(), bytes.Size())) {
      Fail("Could not read", name, errno);
      return ReadResult::ReadFailed;
   }
   data = std::move(bytes);
   return ReadResult::Ok;
}

bool StoreDirectory::Exists(const std::string& name)
{
   struct stat status {};
   return ::fstatat(Fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

bool StoreDirectory::Write(const std::string& name, const unsigned char* data, size_t size, bool sync)
{
   std::string temporary;
   if (!TemporaryName(name, temporary)) {
      return Fail("Could not name a temporary file for", name, EIO);
   }
   Descriptor file(::openat(Fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
   if (file.Get() < 0) {
      return Fail("Could not create", temporary, errno);
   }
   const bool written = WriteAll(file.Get(), data, size) && (!sync || ::fsync(file.Get()) == 0) && file.Close() &&
                        ::renameat(Fd(), temporary.c_str(), Fd(), name.c_str()) == 0;
   if (!written) {
      const int errorCode = errno;
      ::unlinkat(Fd(), temporary.c_str(), 0);
      return Fail("Could not write", name, errorCode);
   }
   if (sync && ::fsync(Fd()) != 0) {
      return Fail("Could not flush the directory after writing", name, errno);
   }
   return true;
}

bool StoreDirectory::Remove(const std::string& name, bool sync)
{
   if (::unlinkat(Fd(), name.c_str(), 0) != 0) {
      return Fail("Could not remove", name, errno);
   }
   if (sync && ::fsync(Fd()) != 0) {
      return Fail("Could not flush the directory after removing", name, errno);
   }
   return true;
}

bool StoreDirectory::CreateMachineKey()
{
   SecretBytes key(MachineKeySize);
   std::string temporary;
   if (!RandomBytes(key.Size(), key.Data()) || !TemporaryName(MachineKeyFileName, temporary)) {
      return Fail("Could not draw random bytes for", MachineKeyFileName, EIO);
   }
   Descriptor file(::openat(Fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
   if (file.Get() < 0) {
      return Fail("Could not create", temporary, errno);
   }
   // A link, unlike a rename, never replaces a key another process made meanwhile: every writer
   // ends up with the same key.
   const bool linked = WriteAll(file.Get(), key.Data(), key.Size()) && ::fsync(file.Get()) == 0 && file.Close() &&
                       (::linkat(Fd(), temporary.c_str(), Fd(), MachineKeyFileName, 0) == 0 || errno == EEXIST);
   const int errorCode = errno;
   ::unlinkat(Fd(), temporary.c_str(), 0);
   if (!linked) {
      return Fail("Could not write", MachineKeyFileName, errorCode);
   }
   if (::fsync(Fd()) != 0) {
      return Fail("Could not flush the directory after writing", MachineKeyFileName, errno);
   }
   return true;
}

bool StoreDirectory::LoadMachineKey(bool create, SecretBytes& key)
{
   struct stat status {};
   if (::fstatat(Fd(), MachineKeyFileName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      std::lock_guard<std::mutex> lock(openedMutex);
      const OpenedStore& opened = Opened();
      if (opened.directory == _directory && opened.key.Size() > 0 && opened.keyIdentity == IdentityOf(status)) {
         key = SecretBytes(opened.key.Data(), opened.key.Size());
         return true;
      }
   }
   if (!ReadMachineKey(create, key)) {
      return false;
   }
   if (Settled(_read)) {
      SecretBytes kept(key.Data(), key.Size());
      std::lock_guard<std::mutex> lock(openedMutex);
      OpenedStore& opened = Opened();
      if (opened.directory == _directory) {
         opened.key = std::move(kept);
         opened.keyIdentity = _read;
      }
   }
   return true;
}

bool StoreDirectory::ReadMachineKey(bool create, SecretBytes& key)
{
   ReadResult result = Read(MachineKeyFileName, key);
   const auto missing = [&] { return result == ReadResult::NoSize && _errorCode == ENOENT; };
   if (missing() && create && HasEntries()) {
      // An entry is sealed only once its key is in place, so entries seen after a look that found
      // no key may be another writer's, who made the key meanwhile: look once more. Still missing,
      // the key is lost, and a new one would leave every entry sealed under it unreadable for good.
      result = Read(MachineKeyFileName, key);
      if (missing()) {
         _errorCode = ENOKEY;
         _error = "The machine key of the credentials directory '" + _path +
                  "' is missing while credentials sealed under it remain there: no new key is made until the "
                  "store is reset";
         return false;
      }
   } else if (missing() && create) {
      if (!CreateMachineKey()) {
         return false;
      }
      result = Read(MachineKeyFileName, key);
   }
   if (result != ReadResult::Ok) {
      return false;
   }
   if (key.Size() != MachineKeySize || _read.owner != ::geteuid() || (_read.mode & 077) != 0) {
      key = SecretBytes();
      return Fail("Refusing the machine key (wrong size, owner or mode)", MachineKeyFileName, EPERM);
   }
   return true;
}

bool StoreDirectory::ListOwnFiles(std::vector<std::string>& names)
{
   const int fd = ::openat(Fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   DIR* listing = fd < 0 ? nullptr : ::fdopendir(fd);
   if (listing == nullptr) {
      const int errorCode = errno;
      if (fd >= 0) {
         ::close(fd);
      }
      return Fail("Could not list", "", errorCode);
   }
   errno = 0;
   while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (IsEntryName(name) || name == MachineKeyFileName || name.find(TemporaryMark) != std::string_view::npos) {
         names.emplace_back(name);
      }
   }
   const int errorCode = errno;
   ::closedir(listing);
   return errorCode == 0 || Fail("Could not list", "", errorCode);
}

bool StoreDirectory::HasEntries()
{
   std::vector<std::string> names;
   // A directory that cannot be listed may hold entries: no key is made over them.
   if (!ListOwnFiles(names)) {
      return true;
   }
   return std::any_of(names.begin(), names.end(), [](const std::string& name) { return IsEntryName(name); });
}

bool StoreDirectory::Reset(bool sync, size_t& removed)
{
   removed = 0;
   std::vector<std::string> names;
   if (!ListOwnFiles(names)) {
      return false;
   }
   // The key goes last: a reset that stops half-way leaves what remains readable.
   std::partition(names.begin(), names.end(), [](const std::string& name) { return name != MachineKeyFileName; });
   for (const std::string& name : names) {
      if (::unlinkat(Fd(), name.c_str(), 0) != 0 && errno != ENOENT) {
         return Fail("Could not remove", name, errno);
      }
      removed += IsEntryName(name) ? 1 : 0;
   }
   {
      std::lock_guard<std::mutex> lock(openedMutex);
      OpenedStore& opened = Opened();
      if (opened.directory == _directory) {
         opened.key = SecretBytes();
      }
   }
   if (sync && ::fsync(Fd()) != 0) {
      return Fail("Could not flush the directory after resetting", "", errno);
   }
   return true;
}

} // namespace Dr::Credentials
