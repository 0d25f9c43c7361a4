#include <basalt/fileIo.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace Basalt::System {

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

namespace {

int Refuse(std::string& reason, std::string text, int fd = -1)
{
   if (fd >= 0) {
      ::close(fd);
   }
   reason = std::move(text);
   errno = EPERM;
   return -1;
}

int Failed(std::string& reason, const char* step)
{
   const int error = errno;
   reason = std::string(step) + ": " + std::strerror(error);
   errno = error;
   return -1;
}

} // namespace

int OpenPrivateDirectory(const std::string& path, bool create, std::string& reason)
{
   constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
   bool made = false;
   int fd = ::open(path.c_str(), flags);
   if (fd < 0 && errno == ENOENT && create) {
      std::error_code ignored; // mkdir below reports what matters
      std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
      made = ::mkdir(path.c_str(), 0700) == 0;
      if (!made && errno != EEXIST) {
         return Failed(reason, "could not be created");
      }
      fd = ::open(path.c_str(), flags);
   }
   if (fd < 0) {
      struct stat link {};
      if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
         return Refuse(reason, "is a symbolic link");
      }
      return Failed(reason, "could not be opened");
   }
   struct stat status {};
   if (::fstat(fd, &status) != 0) {
      const int result = Failed(reason, "could not be examined");
      ::close(fd);
      return result;
   }
   if (status.st_uid != ::geteuid()) {
      return Refuse(reason, "belongs to another user (uid " + std::to_string(status.st_uid) + ")", fd);
   }
   if (made) {
      // Ours from the start: the umask may have taken more than group and others' access.
      if (::fchmod(fd, 0700) != 0) {
         const int result = Failed(reason, "could not be made private");
         ::close(fd);
         return result;
      }
   } else if ((status.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
      return Refuse(reason, std::string("is open to group or others (mode ") + mode + ")", fd);
   }
   return fd;
}

void UniqueFd::Reset(int fd)
{
   if (_fd >= 0) {
      ::close(_fd);
   }
   _fd = fd;
}

} // namespace Basalt::System
