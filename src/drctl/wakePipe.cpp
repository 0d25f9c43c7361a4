/*
 * Wakes a waiting loop by writing one byte per event into a non-blocking pipe, while WaitUntil
 * polls the read end and drains every byte waiting there. CatchInterrupts points SIGINT and
 * SIGTERM at a handler that writes into the same pipe through the file-scope atomics, and the
 * destructor puts the previous handlers back.
 */
#include "wakePipe.h"

#include <basalt/clock.h>
#include <basalt/exception.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace DrCtl {

namespace {

// What the signal handler needs: it cannot reach the object.
std::atomic<int> sInterruptFd{-1};
std::atomic<char> sInterruptEvent{0};
std::atomic<char> sTerminateEvent{0};

// Restores errno because write can change it and the interrupted code may be reading errno. When
// the pipe is full the write fails and the byte is dropped, but the bytes already there still wake
// the loop.
void PostInterrupt(int signo)
{
   const int saved = errno;
   const char event = signo == SIGINT ? sInterruptEvent.load() : sTerminateEvent.load();
   const int fd = sInterruptFd.load();
   if (fd >= 0) {
      [[maybe_unused]] const ssize_t written = write(fd, &event, 1);
   }
   errno = saved;
}

constexpr int kInterrupts[] = {SIGINT, SIGTERM};
struct sigaction sPrevious[std::size(kInterrupts)];

// Milliseconds for poll from now until deadlineMicros, rounded up so that the wait never ends
// before the deadline; -1 waits without limit.
int PollTimeout(int64_t deadlineMicros)
{
   if (deadlineMicros < 0) {
      return -1;
   }
   const int64_t left = deadlineMicros - Basalt::System::GetClock()->NowMicros();
   // Example: 1500 µs left gives (1500 + 999) / 1000 = 2 ms. The cap keeps the result within int.
   return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>((left + 999) / 1000, 1'000'000'000));
}

} // namespace

WakePipe::WakePipe()
{
   int fds[2];
   // Non-blocking so that Post and the signal handler never block on a full pipe, and so that the
   // draining read in WaitUntil stops once the pipe is empty.
   if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      throw Basalt::SystemException("Cannot make a pipe", errno, __FILE__, __LINE__);
   }
   _read = fds[0];
   _write = fds[1];
}

WakePipe::~WakePipe()
{
   if (_catching) {
      for (size_t i = 0; i < std::size(kInterrupts); ++i) {
         sigaction(kInterrupts[i], &sPrevious[i], nullptr);
      }
      sInterruptFd = -1;
   }
   close(_read);
   close(_write);
}

void WakePipe::Post(char event)
{
   [[maybe_unused]] const ssize_t written = write(_write, &event, 1);
}

void WakePipe::CatchInterrupts(char onInterrupt, char onTerminate)
{
   sInterruptEvent = onInterrupt;
   sTerminateEvent = onTerminate;
   sInterruptFd = _write;
   struct sigaction action = {};
   action.sa_handler = PostInterrupt;
   sigemptyset(&action.sa_mask);
   for (size_t i = 0; i < std::size(kInterrupts); ++i) {
      sigaction(kInterrupts[i], &action, &sPrevious[i]);
   }
   _catching = true;
}

std::string WakePipe::WaitUntil(int64_t deadlineMicros)
{
   for (;;) {
      pollfd ready = {_read, POLLIN, 0};
      const int timeout = PollTimeout(deadlineMicros);
      const int count = poll(&ready, 1, timeout);
      // EINTR, as when one of the caught signals arrives, just polls again with a freshly computed
      // timeout.
      if (count < 0 && errno != EINTR) {
         throw Basalt::SystemException("Cannot wait for events", errno, __FILE__, __LINE__);
      }
      if (count > 0) {
         std::string events;
         char buffer[64];
         ssize_t got;
         while ((got = read(_read, buffer, sizeof buffer)) > 0) {
            events.append(buffer, static_cast<size_t>(got));
         }
         return events;
      }
      // A zero count with a nonzero timeout loops again; the next timeout is 0 once the deadline
      // has passed, which ends the wait here.
      if (count == 0 && timeout == 0) {
         return std::string();
      }
   }
}

} // namespace DrCtl
