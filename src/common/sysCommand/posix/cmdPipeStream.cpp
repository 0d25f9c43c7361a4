/*
 * Implements the POSIX pipe stream under StreamBase on an Asio stream_descriptor. ReadNow and
 * WriteNow call read and write directly, polling when told to wait. Asynchronous transfers start
 * from StreamBase through StartIoLocked and end in Complete through OnIoDone and DeliverIo. An
 * asynchronous write repeats until the whole buffer is sent, while a read ends with whatever one
 * read returns. A read restarted inside its own completion may be served by a direct read kept in
 * _readyRead and delivered by the OnIoDone loop on the same thread.
 */
#include <common/sysCommand/cmdPipeStream.h>

#include <basalt/asioContext.h>

#include <basalt/eventService.h>
#include <basalt/fileIo.h>
#include <basalt/logger.h>
#include <basalt/runTimeFailure.h>
#include <basalt/runtimeThread.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <cerrno>
#include <poll.h>
#include <system_error>
#include <utility>
#include <unistd.h>

namespace Dr {

using Basalt::Service::GetDefaultLogger;
using Basalt::Service::LogInternal;
using Basalt::System::MutexLocker;

namespace {

// A completion handler that tells Asio whether it continues the operation now completing on this
// thread: such a completion stays on this thread instead of waking another event thread, which
// keeps a chain of reads on one thread while data keeps coming.
template <typename Function>
struct ContinuationHandler {
   Function function;
   bool continuation;

   void operator()(const boost::system::error_code& ec, size_t transferred) { function(ec, transferred); }
   friend bool asio_handler_is_continuation(ContinuationHandler* handler) { return handler->continuation; }
};

// Ready reads one thread delivers in a row before it lets the event service run other work.
constexpr int MaxReadyReads = 32;
// How many more ready reads the thread now delivering completions of a stream may take.
thread_local int sReadyReadBudget = 0;

} // namespace

struct CmdPipeStreamPosix::Descriptor {
   explicit Descriptor(int pipe) : stream(Basalt::System::GetIoContext(), pipe) {}
   boost::asio::posix::stream_descriptor stream;
};

CmdPipeStreamPosix::CmdPipeStreamPosix(int pipe)
{
   BASALT_ASSERT(pipe >= 0);
   Basalt::System::UniqueFd owned(pipe); // until the descriptor object has it
   Basalt::System::GetEventService();
   _pipe = std::make_unique<Descriptor>(pipe);
   // Released only after the descriptor object holds the fd; if its construction throws, UniqueFd
   // closes the fd.
   owned.Release();
}

// Every operation holds a reference until it completes, so none is left here.
CmdPipeStreamPosix::~CmdPipeStreamPosix() = default;

void CmdPipeStreamPosix::Close()
{
   MutexLocker locker(GetMutex());
   // Closing the descriptor also aborts pending asynchronous operations, which then complete as
   // canceled.
   ClosePipeLocked();
}

int CmdPipeStreamPosix::ReadNow(char* buf, int len, bool wait, int& done)
{
   MutexLocker locker(GetMutex());
   done = 0;
   for (;;) {
      if (!_pipe->stream.is_open()) {
         return EBADF;
      }
      // One read per attempt: done is what it returned, 0 at end of file, and errors come back as
      // errno values, not exceptions.
      const ssize_t n = ::read(_pipe->stream.native_handle(), buf, static_cast<size_t>(len));
      if (n >= 0) {
         done = static_cast<int>(n);
         return 0;
      }
      // Without wait, EAGAIN goes back to the caller; EINTR is always retried. The poll runs with
      // the mutex held, so other calls on this stream wait for it.
      if (errno == EAGAIN && wait) {
         if (const int error = WaitReadyLocked(POLLIN); error != 0) {
            return error;
         }
      } else if (errno != EINTR) {
         return errno;
      }
   }
}

int CmdPipeStreamPosix::WriteNow(const char* buf, int len, bool wait, int& done)
{
   MutexLocker locker(GetMutex());
   done = 0;
   // On failure done still counts the bytes written before it.
   while (done < len) {
      if (!_pipe->stream.is_open()) {
         return EBADF;
      }
      const ssize_t n = ::write(_pipe->stream.native_handle(), buf + done, static_cast<size_t>(len - done));
      if (n >= 0) {
         done += static_cast<int>(n);
      } else if (errno == EAGAIN && wait) {
         if (const int error = WaitReadyLocked(POLLOUT); error != 0) {
            return error;
         }
      } else if (errno != EINTR) {
         return errno;
      }
   }
   return 0;
}

int CmdPipeStreamPosix::WaitReadyLocked(short events)
{
   BASALT_ASSERT(this->IsLocked());
   pollfd ready{_pipe->stream.native_handle(), events, 0};
   // Waits without limit; a hang-up or error on the pipe also ends the poll, and the retried read
   // or write then reports it.
   while (::poll(&ready, 1, -1) < 0) {
      if (errno != EINTR) {
         return errno;
      }
   }
   return 0;
}

void CmdPipeStreamPosix::StartIoLocked(Direction direction, char* buf, int len)
{
   LogInternal(GetDefaultLogger(), 7,
               direction == Direction::Write ? "CmdPipeStreamPosix: Writing %1 bytes" : "CmdPipeStreamPosix: Reading %1 bytes",
               len);
   // The continuation flag is whether IsCompletingOnThisThread() holds; it lets Asio keep the
   // completion on this thread and enables the ready-read shortcut.
   IoStepLocked(direction, buf, len, 0, IsCompletingOnThisThread());
}

void CmdPipeStreamPosix::CancelIoLocked()
{
   boost::system::error_code ignored;
   // Canceled operations complete with Asio's operation_aborted, ECANCELED on POSIX, which
   // DeliverIo turns into a CanceledException.
   _pipe->stream.cancel(ignored);
}

void CmdPipeStreamPosix::IoStepLocked(Direction direction, char* buf, int len, int doneBefore, bool continuation)
{
   BASALT_ASSERT(this->IsLocked());
   if (continuation && direction == Direction::Read && TryReadyReadLocked(buf, len)) {
      return;
   }
   // The handler keeps the stream alive, not the buffer: buf must stay valid until the completion
   // runs.
   Basalt::Ref<CmdPipeStreamPosix> self(this);
   // The completion logs for whoever started the transfer, on an event thread of nobody's.
   Basalt::Ref<Basalt::Object> context(Basalt::System::GetThreadContext());
   auto onDone = [self, context, direction, buf, len, doneBefore](const boost::system::error_code& ec,
                                                                   size_t transferred) {
      Basalt::System::ThreadContextScope scope(context.Get());
      // Asio reports end of file as an error code; it is passed on as its own flag.
      self->OnIoDone(direction, buf, len, doneBefore, ec.value(), ec == boost::asio::error::eof, transferred);
   };
   ContinuationHandler<decltype(onDone)> done{std::move(onDone), continuation};
   if (direction == Direction::Read) {
      _pipe->stream.async_read_some(boost::asio::buffer(buf, len), std::move(done));
   } else {
      _pipe->stream.async_write_some(boost::asio::buffer(buf, len), std::move(done));
   }
}

bool CmdPipeStreamPosix::TryReadyReadLocked(char* buf, int len)
{
   BASALT_ASSERT(this->IsLocked());
   // The budget is 0 outside OnIoDone, so the shortcut only runs inside a completion; a stored
   // read not yet delivered sends the next one through Asio.
   if (sReadyReadBudget == 0 || _readyRead || !_pipe->stream.is_open()) {
      return false;
   }
   const ssize_t got = ::read(_pipe->stream.native_handle(), buf, static_cast<size_t>(len));
   // Nothing ready, so the read goes through Asio after all; end of file and other errors are
   // stored like data.
   if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      return false;
   }
   --sReadyReadBudget;
   _readyRead = ReadyRead{buf, len, got < 0 ? errno : 0, got == 0, got > 0 ? static_cast<size_t>(got) : 0};
   return true;
}

void CmdPipeStreamPosix::OnIoDone(Direction direction, char* buf, int len, int doneBefore, int errorCode,
                                  bool endOfFile, size_t transferred)
{
   // Each Asio completion allows 32 ready reads; the 33rd restart goes back through Asio and lets
   // other work run.
   sReadyReadBudget = MaxReadyReads;
   DeliverIo(direction, buf, len, doneBefore, errorCode, endOfFile, transferred);
   for (;;) {
      std::optional<ReadyRead> ready;
      {
         MutexLocker locker(GetMutex());
         // Taken under the lock, since the delivered function may store the next ready read.
         ready = std::exchange(_readyRead, std::nullopt);
      }
      if (!ready) {
         break;
      }
      DeliverIo(Direction::Read, ready->buf, ready->len, 0, ready->errorCode, ready->endOfFile, ready->transferred);
   }
   sReadyReadBudget = 0;
}

void CmdPipeStreamPosix::DeliverIo(Direction direction, char* buf, int len, int doneBefore, int errorCode,
                                   bool endOfFile, size_t transferred)
{
   // doneBefore carries the bytes of earlier steps: a 100-byte write that sends 60 and then 40
   // completes with 100.
   int bytes = doneBefore + static_cast<int>(transferred);
   std::exception_ptr failure;
   {
      MutexLocker locker(GetMutex());
      // Data that arrived before a close is delivered; a close before the rest of a write cancels it.
      if (errorCode == 0 && direction == Direction::Write && static_cast<int>(transferred) < len) {
         if (!IsClosedLocked()) {
            IoStepLocked(direction, buf + transferred, len - static_cast<int>(transferred), bytes, true);
            return;
         }
         errorCode = ECANCELED;
      }
      // End of file ends a read with 0 bytes and no failure; on a write it is reported as EPIPE.
      if (endOfFile && direction == Direction::Read) {
         bytes = 0;
         ClosePipeLocked();
      } else if (errorCode == ECANCELED) {
         failure = std::make_exception_ptr(Basalt::CanceledException("Operation was canceled", __FILE__, __LINE__));
         bytes = 0;
         ClosePipeLocked();
      } else if (errorCode != 0 || endOfFile) {
         const int code = endOfFile ? EPIPE : errorCode;
         failure = std::make_exception_ptr(
            Basalt::SystemException(std::system_category().message(code), code, __FILE__, __LINE__));
         bytes = 0;
         ClosePipeLocked();
      }
      if (failure) {
         LogInternal(GetDefaultLogger(), 7, "CmdPipeStreamPosix: IO completed: %1 bytes, errorId = %2, '%3' ", bytes,
                     errorCode, std::system_category().message(errorCode));
      } else {
         LogInternal(GetDefaultLogger(), 7, "CmdPipeStreamPosix: IO completed: %1 bytes, errorId = %2, '%3' ", bytes,
                     0, "NO ERROR");
      }
   }
   // Outside the lock, because Complete takes the mutex itself and may run the caller's function.
   Complete(direction, bytes, std::move(failure));
}

void CmdPipeStreamPosix::ClosePipeLocked()
{
   BASALT_ASSERT(this->IsLocked());
   // Marked first, so the operation states change even when the descriptor is already closed.
   MarkClosedLocked();
   if (!_pipe->stream.is_open()) {
      return;
   }
   boost::system::error_code ec;
   _pipe->stream.close(ec);
   if (ec) {
      LogInternal(GetDefaultLogger(), 3, "Unable to close pipe handle (error %1)", ec.value());
   }
}

} // namespace Dr
