/*
 * POSIX file helpers: a write loop that completes partial writes, replacing a file by rename,
 * opening a directory only when it is private to the effective user, and the close behind
 * UniqueFd. Failures come back as errno values, or as -1 with errno and a reason text.
 */
#include <basalt/fileIo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace Basalt::System {

// Repeats partial writes and retries EINTR. Returns 0, errno, or ENOSPC when write returns 0
// without writing anything.
int WriteFully(int fd, const void* data, size_t size)
{
   const auto* bytes = static_cast<const unsigned char*>(data);
   while (size > 0) {
      const ssize_t written = ::write(fd, bytes, size);
      if (written < 0 && errno == EINTR) {
         continue;
      }
      if (written <= 0) {
         return written < 0 ? errno : ENOSPC;
      }
      bytes += written;
      size -= static_cast<size_t>(written);
   }
   return 0;
}

int WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode)
{
   static std::atomic<unsigned> counter{0};
   // The process id and the counter keep temporary names apart across processes and threads.
   // O_EXCL fails on an existing name rather than write into it.
   const std::string temporary = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
   UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
   if (fd.Get() < 0) {
      return errno;
   }
   int error = WriteFully(fd.Get(), content.data(), content.size());
   // Released before the close: a failed close has closed it all the same.
   if (error == 0 && (::fsync(fd.Get()) != 0 || ::close(fd.Release()) != 0 ||
                      ::rename(temporary.c_str(), path.c_str()) != 0)) {
      error = errno;
   }
   if (error != 0) {
      // Closes the descriptor if it is still held before the temporary is removed.
      fd.Reset();
      ::unlink(temporary.c_str());
      return error;
   }
   // The rename survives a crash only once the directory is synced too. A failure here is returned
   // although the file is already in place.
   const UniqueFd directory(::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
   return directory.Get() < 0 || ::fsync(directory.Get()) != 0 ? errno : 0;
}

namespace {

// -1 with errno and reason set.
int Fail(std::string& reason, std::string text, int error)
{
   reason = std::move(text);
   errno = error;
   return -1;
}

std::string Because(const char* step, int error)
{
   return std::string(step) + ": " + std::strerror(error);
}

} // namespace

// Returns a descriptor for a directory owned by the effective user with no group or other access,
// creating it with 0700 on request. Otherwise it returns -1 with errno and reason set. For
// example, an existing directory with mode 0750 gives "is open to group or others (mode 0750)".
int OpenPrivateDirectory(const std::string& path, bool create, std::string& reason)
{
   constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
   bool made = false;
   UniqueFd fd(::open(path.c_str(), flags));
   if (fd.Get() < 0 && errno == ENOENT && create) {
      std::error_code ignored; // mkdir below reports what matters
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
      // EEXIST means another process made it after the open failed. made stays false, so the mode
      // check below applies to it.
      made = ::mkdir(path.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) {
         const int error = errno;
         return Fail(reason, Because("could not be created", error), error);
      }
      fd.Reset(::open(path.c_str(), flags));
   }
   if (fd.Get() < 0) {
      const int error = errno;
      struct stat link {};
      // O_NOFOLLOW makes a symbolic link at the name fail with ELOOP or ENOTDIR, and lstat tells
      // that case apart from a real error.
      if ((error == ELOOP || error == ENOTDIR) && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
         return Fail(reason, "is a symbolic link", EPERM);
      }
      return Fail(reason, Because("could not be opened", error), error);
   }
   struct stat status {};
   if (::fstat(fd.Get(), &status) != 0) {
      const int error = errno;
      return Fail(reason, Because("could not be examined", error), error);
   }
   if (status.st_uid != ::geteuid()) {
      return Fail(reason, "belongs to another user (uid " + std::to_string(status.st_uid) + ")", EPERM);
   }
   if (made) {
      // Ours from the start: the umask may have taken more than group and others' access.
      if (::fchmod(fd.Get(), 0700) != 0) {
         const int error = errno;
         return Fail(reason, Because("could not be made private", error), error);
      }
   } else if ((status.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      return Fail(reason, std::string("is open to group or others (mode ") + mode + ")", EPERM);
   }
   // The caller now owns the descriptor.
   return fd.Release();
}

// Closes any descriptor still held before taking the new one; a negative value means none is held.
void UniqueFd::Reset(int fd)
{
   if (_fd >= 0) {
      ::close(_fd);
   }
   _fd = fd;
}

} // namespace Basalt::System
