#include <basalt/fileIo.h>

#include <unistd.h>

#include <cerrno>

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

void UniqueFd::Reset(int fd)
{
   if (_fd >= 0) {
      ::close(_fd);
   }
   _fd = fd;
}

} // namespace Basalt::System
