#include "consoleWriter.h"

#include <cstdio>

namespace Basalt::System {

// Through stdio rather than the descriptor, so that log bytes keep their place among whatever
// else the process prints; one locked fwrite keeps other output out of the middle of a write.
void ConsoleWriter::Write(const char* buffer, size_t length)
{
   std::lock_guard<std::mutex> lock(_mutex);
   if (_closed) {
      return;
   }
   flockfile(stdout);
   fwrite_unlocked(buffer, 1, length, stdout);
   fflush_unlocked(stdout);
   funlockfile(stdout);
}

// Standard output belongs to the process: it is flushed, never closed.
void ConsoleWriter::Close()
{
   std::lock_guard<std::mutex> lock(_mutex);
   _closed = true;
   std::fflush(stdout);
}

} // namespace Basalt::System
