#pragma once
// Small helpers over POSIX descriptors.

#include <cstddef>
#include <string>
#include <utility>

#include <sys/types.h>

namespace Basalt::System {

// Writes all size bytes to fd, going on after short writes and interruptions. Returns 0, or the
// error that stopped it (ENOSPC when the system accepted nothing).
int WriteFully(int fd, const void* data, size_t size);

// Replaces the file at path with content through a temporary file of a name nobody else uses,
// made new with mode (a link or file planted at that name is never followed nor reused), written
// fully, flushed and renamed over path, the directory flushed after: the file is either the old
// one or the new one, and durable once this returns 0. Returns 0, or the error that stopped it
// (the temporary file is removed).
int WriteFileAtomically(const std::string& path, const std::string& content, mode_t mode);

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
