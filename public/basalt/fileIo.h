#pragma once
// Small helpers over POSIX descriptors.

#include <cstddef>
#include <string>
#include <utility>

namespace Basalt::System {

// Writes all size bytes to fd, going on after short writes and interruptions. Returns 0, or the
// error that stopped it (ENOSPC when the system accepted nothing).
int WriteFully(int fd, const void* data, size_t size);

// Opens the directory at path that holds secrets (O_DIRECTORY, close-on-exec). When it is missing
// and create is set, makes it with mode 0700 (its parents as the umask allows). One this call did
// not make is never changed: it is refused when it is a symbolic link, belongs to another user,
// or gives group or others any access. Returns the descriptor, or -1 with errno set (ENOENT for a
// missing one not to be made; EPERM for a refused one) and reason telling why, as words that
// follow the directory's name ("is a symbolic link").
int OpenPrivateDirectory(const std::string& path, bool create, std::string& reason);

// Owns one descriptor and closes it when it goes.
class UniqueFd {
public:
   explicit UniqueFd(int fd = -1) : _fd(fd) {}
   UniqueFd(UniqueFd&& other) noexcept : _fd(other.Release()) {}
   UniqueFd& operator=(UniqueFd&& other) noexcept
   {
      Reset(other.Release());
      return *this;
   }
   ~UniqueFd() { Reset(); }
   UniqueFd(const UniqueFd&) = delete;
   UniqueFd& operator=(const UniqueFd&) = delete;

   int Get() const { return _fd; }
   // Hands the descriptor over to the caller.
   int Release() { return std::exchange(_fd, -1); }
   // Closes the descriptor held and holds fd instead.
   void Reset(int fd = -1);

private:
   int _fd;
};

} // namespace Basalt::System
