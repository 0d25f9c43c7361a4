/*
 * Keeps each service's PKCS#12 data as one file, named from the encoded service name, in a private
 * directory whose path comes from configuration. Every operation opens the directory first and
 * then works relative to that descriptor, so later steps stay inside the directory that was
 * checked. Reading, testing and removing treat a missing directory or file as no data. Writing
 * creates the directory if needed, writes a uniquely named temporary file, syncs it, renames it
 * into place (refusing an existing name unless replace is set) and then syncs the directory.
 */
#include "certStore.h"

#include "../openSsl.h"

#include <basalt/fileIo.h>
#include <common/config.h>

#include <basalt/exception.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Dr::Crypto::CertStore {

namespace {

constexpr const char* OPEN_FAILED = "Failed to open the service certificate store";
constexpr const char* READ_FAILED = "Failed to read the service certificate store";
constexpr const char* WRITE_FAILED = "Failed to import PKCS12 data into the service certificate store";
constexpr const char* REMOVE_FAILED = "Failed to remove certificate from the service certificate store";
// Leaves room for the suffixes within a file name's 255 bytes.
constexpr size_t MAX_ENCODED_NAME = 200;

// Letters, digits, '-' and '_' stay; every other byte becomes %XX. No '/' and no '.' survive,
// so a name can never leave the directory nor clash with a temporary file.
std::string EncodeServiceName(const std::string& serviceName)
{
   if (serviceName.empty()) {
      BASALT_THROW(Basalt::InvalidArgumentException, "Empty service name");
   }
   static const char HEX[] = "0123456789ABCDEF";
   std::string encoded;
   for (const unsigned char c : serviceName) {
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
         encoded += static_cast<char>(c);
      } else {
         encoded += '%';
         encoded += HEX[c >> 4];
         encoded += HEX[c & 0xF];
      }
   }
   // The limit applies to the encoded length, so 67 escaped bytes (201 characters) are refused
   // while 200 plain letters pass.
   if (encoded.size() > MAX_ENCODED_NAME) {
      BASALT_THROW(Basalt::InvalidArgumentException, "Service name too long: " + serviceName);
   }
   return encoded;
}

std::string FileName(const std::string& serviceName)
{
   return EncodeServiceName(serviceName) + ".p12";
}

std::string Directory()
{
   return Dr::Config::GetString("/var/lib/tandrel-dr/certs", "security.certStoreDir");
}

class Fd {
public:
   explicit Fd(int fd) : _fd(fd) {}
   ~Fd()
   {
      if (_fd >= 0) {
         ::close(_fd);
      }
   }
   Fd(const Fd&) = delete;
   Fd& operator=(const Fd&) = delete;
   int Get() const { return _fd; }
   // Close errors matter for written data.
   int Close() { return ::close(std::exchange(_fd, -1)); }

private:
   int _fd;
};

// -1 with errno ENOENT when the store directory does not exist and create is false. One found
// there must be a private directory of this user: it is refused, never re-moded.
int OpenDirectory(bool create)
{
   const std::string directory = Directory();
   std::string reason;
   const int fd = Basalt::System::OpenPrivateDirectory(directory, create, reason);
   // Only a missing directory, when not creating, comes back as -1; any other failure, and any
   // failure while creating, raises with the reason text from OpenPrivateDirectory.
   if (fd < 0 && (create || errno != ENOENT)) {
      ThrowCryptoSystem(OPEN_FAILED + std::string(": the store directory '") + directory + "' " + reason, errno);
   }
   return fd;
}

std::string TemporaryName(const std::string& fileName)
{
   // The process id separates writers in different processes and the atomic counter separates
   // those in one process; O_EXCL in Write still refuses a name that already exists.
   static std::atomic<unsigned> counter{0};
   return fileName + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// Moves the temporary file to its name unless that name exists; link and unlink where the
// file system lacks the no-replace rename.
int RenameNoReplace(int directory, const std::string& from, const std::string& to)
{
   // Fails with EEXIST when the target exists, which Write turns into "Certificates already
   // exist".
   if (::renameat2(directory, from.c_str(), directory, to.c_str(), RENAME_NOREPLACE) == 0) {
      return 0;
   }
   // EINVAL or ENOSYS mean the flag or the call is not supported here; any other error is final.
   if (errno != EINVAL && errno != ENOSYS) {
      return errno;
   }
   // linkat also fails with EEXIST on an existing name, so the fallback keeps the no-replace rule;
   // the temporary name is then dropped, leaving only the final one.
   if (::linkat(directory, from.c_str(), directory, to.c_str(), 0) != 0) {
      return errno;
   }
   ::unlinkat(directory, from.c_str(), 0);
   return 0;
}

} // namespace

std::string ExportPassword()
{
   return Dr::Config::GetString("quietly-roaming-river", "security.storeExportPassword");
}

bool Exists(const std::string& serviceName)
{
   const std::string fileName = FileName(serviceName);
   Fd directory(OpenDirectory(false));
   if (directory.Get() < 0) {
      return false;
   }
   struct stat status {};
   // AT_SYMLINK_NOFOLLOW makes a symbolic link at the name count as existing, without looking at
   // its target.
   if (::fstatat(directory.Get(), fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      return true;
   }
   if (errno != ENOENT) {
      ThrowCryptoSystem(READ_FAILED, errno);
   }
   return false;
}

bool Read(const std::string& serviceName, std::vector<unsigned char>& data)
{
   const std::string fileName = FileName(serviceName);
   Fd directory(OpenDirectory(false));
   if (directory.Get() < 0) {
      return false;
   }
   // O_NOFOLLOW makes a symbolic link at the name fail the open instead of being followed, which
   // raises READ_FAILED below.
   Fd file(::openat(directory.Get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
   if (file.Get() < 0) {
      if (errno == ENOENT) {
         return false;
      }
      ThrowCryptoSystem(READ_FAILED, errno);
   }
   // Cleared only after the open succeeded, so a false return leaves the caller's data as it was.
   data.clear();
   unsigned char buffer[8192];
   for (;;) {
      const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) {
         continue;
      }
      if (n < 0) {
         ThrowCryptoSystem(READ_FAILED, errno);
      }
      if (n == 0) {
         return true;
      }
      data.insert(data.end(), buffer, buffer + n);
   }
}

void Write(const std::string& serviceName, const std::vector<unsigned char>& data, bool replace)
{
   const std::string fileName = FileName(serviceName);
   // Creating the directory here means Write, unlike the other operations, never receives the -1
   // case.
   Fd directory(OpenDirectory(true));
   const std::string temporary = TemporaryName(fileName);
   // O_EXCL with mode 0600: the temporary file is new and readable only by this user until it is
   // renamed.
   Fd file(::openat(directory.Get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
   if (file.Get() < 0) {
      ThrowCryptoSystem(WRITE_FAILED, errno);
   }
   int error = 0;
   try {
      if (const int error = Basalt::System::WriteFully(file.Get(), data.data(), data.size())) {
         ThrowCryptoSystem(WRITE_FAILED, error);
      }
      // Syncing before the close puts the contents on disk before the name points at them; a close
      // error also counts as a lost write.
      if (::fsync(file.Get()) != 0 || file.Close() != 0) {
         ThrowCryptoSystem(WRITE_FAILED, errno);
      }
      // With replace, renameat swaps the file in over any existing one; without it, an existing
      // name yields EEXIST.
      error = !replace ? RenameNoReplace(directory.Get(), temporary, fileName)
              : ::renameat(directory.Get(), temporary.c_str(), directory.Get(), fileName.c_str()) == 0 ? 0
                                                                                                        : errno;
   } catch (...) {
      ::unlinkat(directory.Get(), temporary.c_str(), 0);
      // Rethrown only after the temporary file is removed, so a failed write leaves no temporary
      // file behind.
      throw;
   }
   if (error != 0) {
      ::unlinkat(directory.Get(), temporary.c_str(), 0);
      if (error == EEXIST) {
         ThrowCrypto("Certificates already exist");
      }
      ThrowCryptoSystem(WRITE_FAILED, error);
   }
   // The new name is durable only once the directory is.
   if (::fsync(directory.Get()) != 0) {
      ThrowCryptoSystem(WRITE_FAILED, errno);
   }
}

bool Remove(const std::string& serviceName)
{
   const std::string fileName = FileName(serviceName);
   Fd directory(OpenDirectory(false));
   if (directory.Get() < 0) {
      return false;
   }
   if (::unlinkat(directory.Get(), fileName.c_str(), 0) != 0) {
      if (errno == ENOENT) {
         return false;
      }
      ThrowCryptoSystem(REMOVE_FAILED, errno);
   }
   // Syncing the directory makes the removal durable before true is returned.
   if (::fsync(directory.Get()) != 0) {
      ThrowCryptoSystem(REMOVE_FAILED, errno);
   }
   return true;
}

} // namespace Dr::Crypto::CertStore
