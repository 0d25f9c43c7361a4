#pragma once
// The per-direction state machine behind a platform stream: starts, completions that may start the
// next operation from inside their completion function, waits and cancels.

#include <basalt/lock.h>
#include <basalt/object.h>
#include <basalt/stream.h>
#include <basalt/threadSafety.h>

#include <cstdint>
#include <exception>

namespace Dr {

// Completion functions run on an event thread, which serves every command of the process: they
// start the next operation and return, and never wait for anything themselves.
class StreamBase : public Basalt::System::Stream,
                   public Basalt::System::LockableObjectImpl,
                   public Basalt::ObjectImpl {
public:
   enum class AsyncState { IDLE = 0, PENDING = 1, COMPLETING = 2, CLOSED = 3 };

   int Write(const char* buf, int len) override;
   void Write(const char* buf, int len, WriteFunctor writeFun) override;
   int WaitForWrite() override { return Wait(Direction::Write, -1); }
   int WaitForWrite(int64_t timeoutMicros) override;
   int Read(char* buf, int len) override;
   void Read(char* buf, int len, ReadFunctor readFun) override;
   int WaitForRead() override { return Wait(Direction::Read, -1); }
   int WaitForRead(int64_t timeoutMicros) override;
   // Only from inside a completion function of this stream: cancels the operation it started.
   void CancelWrite() override { Cancel(Direction::Write); }
   void CancelRead() override { Cancel(Direction::Read); }

protected:
   enum class Direction { Read = 0, Write = 1 };

   // The platform starts the I/O; its completion arrives through Complete, never from inside
   // StartIoLocked.
   virtual void StartIoLocked(Direction direction, char* buf, int len) BASALT_REQUIRES(this) = 0;
   virtual void CancelIoLocked() BASALT_REQUIRES(this) = 0;

   // Called on an event thread without the stream's lock.
   void Complete(Direction direction, int bytes, std::exception_ptr failure);
   // The pipe is gone: idle directions close now, a pending one when it completes.
   void MarkClosedLocked() BASALT_REQUIRES(this);
   bool IsClosedLocked() BASALT_REQUIRES(this);
   // Whether the calling thread is inside a completion function of this stream (starting the
   // next operation from there).
   bool IsCompletingOnThisThread() const { return sCompletingState != nullptr && sCompletingState->stream == this; }

private:
   struct CompletingState {
      StreamBase* stream;
   };
   struct AsyncOp {
      AsyncState state = AsyncState::IDLE;
      int bytes = 0;
      const CompletingState* completing = nullptr;
      std::exception_ptr failure;
      bool hasFun = false;
      bool hasResult = false; // a finished operation without a function, waiting to be collected
      ReadFunctor readFun;
      WriteFunctor writeFun;
   };

   void Start(Direction direction, char* buf, int len, ReadFunctor readFun, WriteFunctor writeFun)
      BASALT_REQUIRES(this);
   int Wait(Direction direction, int64_t timeoutMicros);
   int WaitLocked(Direction direction, int64_t timeoutMicros) BASALT_REQUIRES(this);
   void Cancel(Direction direction);
   void InvokeFunction(Direction direction, const ReadFunctor& readFun, const WriteFunctor& writeFun, int bytes,
                       const std::exception_ptr& failure);
   AsyncOp& OpOf(Direction direction) { return _ops[static_cast<int>(direction)]; }
   Basalt::System::Condition& FinishedOf(Direction direction) { return _finished[static_cast<int>(direction)]; }

   static thread_local const CompletingState* sCompletingState;

   AsyncOp _ops[2];
   // By direction: a waiter wakes for its own operation only.
   Basalt::System::Condition _finished[2];
   bool _closed BASALT_GUARDED_BY(this) = false;
};

} // namespace Dr
