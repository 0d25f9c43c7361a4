#pragma once
// Small helpers over POSIX descriptors.

#include <cstddef>

namespace Basalt::System {

// Writes all size bytes to fd, going on after short writes and interruptions. Returns 0, or the
// error that stopped it (ENOSPC when the system accepted nothing).
int WriteFully(int fd, const void* data, size_t size);

} // namespace Basalt::System
