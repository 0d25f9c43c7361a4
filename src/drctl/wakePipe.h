#pragma once
// Wakes a command's waiting loop from signal handlers and other threads: each event is one byte
// written into a pipe that the loop waits on.

#include <cstdint>
#include <string>

namespace DrCtl {

class WakePipe {
public:
   WakePipe();
   ~WakePipe();
   WakePipe(const WakePipe&) = delete;
   WakePipe& operator=(const WakePipe&) = delete;

   // Safe in a signal handler. An event that does not fit (the pipe is full of earlier ones, which
   // the loop has yet to read) is dropped: the loop is woken anyway.
   void Post(char event);
   // The events posted so far, waiting for at least one until deadlineMicros on the process clock
   // (-1: without limit). Empty when the deadline passed first.
   std::string WaitUntil(int64_t deadlineMicros);
   // SIGINT posts onInterrupt and SIGTERM onTerminate until the pipe goes; the previous handlers
   // come back then.
   void CatchInterrupts(char onInterrupt, char onTerminate);

private:
   int _read = -1;
   int _write = -1;
   bool _catching = false;
};

} // namespace DrCtl
