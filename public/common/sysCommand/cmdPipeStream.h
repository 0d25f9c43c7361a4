#pragma once
// A stream over the parent's end of one CmdPipe, driven by the event service.

#include <common/sysCommand/streamBase.h>

#include <cstddef>
#include <memory>
#include <optional>

namespace Dr {

class CmdPipeStreamPosix : public StreamBase {
public:
   // Takes ownership of pipe, a non-blocking pipe end.
   explicit CmdPipeStreamPosix(int pipe);
   ~CmdPipeStreamPosix() override;

   // A pending operation completes with Basalt::CanceledException and 0 bytes.
   void Close() override;

   // Synchronous transfers straight on the pipe, for callers that do not use the asynchronous
   // operations meanwhile. Each returns 0 or the error (an errno value) that stopped it, with the
   // bytes moved in done: EAGAIN when wait is false and the pipe is not ready, EBADF once the
   // stream is closed. A read moves what is there (done 0 and no error at the end of the stream);
   // a write moves every byte unless stopped.
   int ReadNow(char* buf, int len, bool wait, int& done);
   int WriteNow(const char* buf, int len, bool wait, int& done);

private:
   struct Descriptor;

   void StartIoLocked(Direction direction, char* buf, int len) override BASALT_REQUIRES(this);
   void CancelIoLocked() override BASALT_REQUIRES(this);
   // continuation: called from a completion of this stream on an event thread.
   void IoStepLocked(Direction direction, char* buf, int len, int doneBefore, bool continuation)
      BASALT_REQUIRES(this);
   // Delivers one finished transfer, then the reads its completion found ready at once.
   void OnIoDone(Direction direction, char* buf, int len, int doneBefore, int errorCode, bool endOfFile,
                 size_t transferred);
   void DeliverIo(Direction direction, char* buf, int len, int doneBefore, int errorCode, bool endOfFile,
                  size_t transferred);
   // A read started from a completion of this stream that had its bytes (or the end) at once.
   bool TryReadyReadLocked(char* buf, int len) BASALT_REQUIRES(this);
   void ClosePipeLocked() BASALT_REQUIRES(this);
   // Waits until the pipe is ready for events (POLLIN or POLLOUT); returns 0 or the error.
   int WaitReadyLocked(short events) BASALT_REQUIRES(this);

   std::unique_ptr<Descriptor> _pipe;
   struct ReadyRead {
      char* buf;
      int len;
      int errorCode;
      bool endOfFile;
      size_t transferred;
   };
   // Delivered by the thread completing this stream once the completion function returns: a chain
   // of reads on a busy pipe stays on one thread without a round through the event service.
   std::optional<ReadyRead> _readyRead;
};

} // namespace Dr
