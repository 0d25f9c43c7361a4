/*
 * Creates the pipes that connect a child command: both ends are close-on-exec, the end the parent
 * keeps is non-blocking, and each pipe gets a name from a process-wide counter. System call
 * failures are thrown as SystemException with the errno text; failures to close are only logged.
 */
#include <common/sysCommand/cmdPipe.h>

#include <basalt/atomic.h>
#include <basalt/exception.h>
#include <basalt/logger.h>

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace Dr {
namespace {

// Shared by every pipe; PeekNextNumber reads it without advancing, so it gives the number the next
// Create will use unless another Create runs first.
Basalt::Atomic<uint64_t> sPipeCounter;

[[noreturn]] void ThrowLastError()
{
   const int code = errno;
   BASALT_THROW(Basalt::SystemException, std::system_category().message(code), code);
}

void CloseHandle(int handle)
{
   if (handle >= 0 && ::close(handle) != 0) {
      const int code = errno;
      Basalt::Service::LogInternal(Basalt::Service::GetDefaultLogger(), 3, "Unable to close pipe handle: %1 (error %2)",
                                   std::system_category().message(code), code);
   }
}

} // namespace

CmdPipe::~CmdPipe()
{
   CloseHandle(_rd);
   CloseHandle(_wr);
}

void CmdPipe::Create(bool parentReads)
{
   _name = "tandrel-dr-" + std::to_string(sPipeCounter.ReadAndIncrement());
   int ends[2];
   if (::pipe2(ends, O_CLOEXEC) != 0) {
      ThrowLastError();
   }
   _rd = ends[0];
   _wr = ends[1];
   // parentReads picks the read end as the parent's; the other end stays blocking.
   const int parentEnd = parentReads ? _rd : _wr;
   const int flags = ::fcntl(parentEnd, F_GETFL);
   if (flags < 0 || ::fcntl(parentEnd, F_SETFL, flags | O_NONBLOCK) != 0) {
      ThrowLastError();
   }
}

uint64_t CmdPipe::PeekNextNumber()
{
   return sPipeCounter.Get();
}

int CmdPipe::Duplicate(int handle)
{
   const int copy = ::fcntl(handle, F_DUPFD_CLOEXEC, 0);
   if (copy < 0) {
      ThrowLastError();
   }
   return copy;
}

void CmdPipe::SetNotInheritable(int handle)
{
   const int flags = ::fcntl(handle, F_GETFD);
   if (flags < 0 || ::fcntl(handle, F_SETFD, flags | FD_CLOEXEC) != 0) {
      ThrowLastError();
   }
}

} // namespace Dr
