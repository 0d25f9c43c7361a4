#pragma once
// A stream over the parent's end of one CmdPipe, driven by the event service.

#include <common/sysCommand/streamBase.h>

#include <memory>

namespace Dr {

class CmdPipeStreamPosix : public StreamBase {
public:
   // Takes ownership of pipe, a non-blocking pipe end.
   explicit CmdPipeStreamPosix(int pipe);
   ~CmdPipeStreamPosix() override;

   // A pending operation completes with Basalt::CanceledException and 0 bytes.
   void Close() override;

private:
   struct Descriptor;

   void StartIoLocked(Direction direction, char* buf, int len) override;
   void CancelIoLocked() override;
   void IoStepLocked(Direction direction, char* buf, int len, int doneBefore);
   void OnIoDone(Direction direction, char* buf, int len, int doneBefore, int errorCode, bool endOfFile,
                 size_t transferred);
   void ClosePipeLocked();

   std::unique_ptr<Descriptor> _pipe;
};

} // namespace Dr
