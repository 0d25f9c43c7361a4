/*
 * Tracks one operation per direction over the I/O of a derived stream. Start checks and resets the
 * direction's AsyncOp and calls StartIoLocked, and the platform code calls Complete with the
 * result. The result goes either to a thread in WaitLocked or to a read or write function. A
 * direction moves from IDLE to PENDING, through COMPLETING while its function runs, and back to
 * IDLE, or to CLOSED once the stream is closed. The thread-local sCompletingState lets a function
 * start the next operation in its own direction and lets Cancel check that it runs inside a
 * completion.
 */
#include <common/sysCommand/streamBase.h>

#include <basalt/clock.h>
#include <basalt/logger.h>
#include <basalt/runTimeFailure.h>

#include <utility>

namespace Dr {

using Basalt::Service::GetDefaultLogger;
using Basalt::Service::LogInternal;
using Basalt::System::MutexLocker;

// Points to a CompletingState on the stack of the Complete running on this thread; null outside
// any completion.
thread_local const StreamBase::CompletingState* StreamBase::sCompletingState = nullptr;

int StreamBase::Write(const char* buf, int len)
{
   MutexLocker locker(GetMutex());
   Start(Direction::Write, const_cast<char*>(buf), len, nullptr, nullptr);
   // -1: the synchronous call waits without limit.
   return WaitLocked(Direction::Write, -1);
}

void StreamBase::Write(const char* buf, int len, WriteFunctor writeFun)
{
   MutexLocker locker(GetMutex());
   Start(Direction::Write, const_cast<char*>(buf), len, nullptr, std::move(writeFun));
}

int StreamBase::WaitForWrite(int64_t timeoutMicros)
{
   if (timeoutMicros < 0) {
      // Callers cannot pass -1 for no limit; that is kept for Read and Write.
      BASALT_THROW(Basalt::InvalidArgumentException, "Negative time-out");
   }
   return Wait(Direction::Write, timeoutMicros);
}

int StreamBase::Read(char* buf, int len)
{
   MutexLocker locker(GetMutex());
   Start(Direction::Read, buf, len, nullptr, nullptr);
   return WaitLocked(Direction::Read, -1);
}

void StreamBase::Read(char* buf, int len, ReadFunctor readFun)
{
   MutexLocker locker(GetMutex());
   Start(Direction::Read, buf, len, std::move(readFun), nullptr);
}

int StreamBase::WaitForRead(int64_t timeoutMicros)
{
   if (timeoutMicros < 0) {
      BASALT_THROW(Basalt::InvalidArgumentException, "Negative time-out");
   }
   return Wait(Direction::Read, timeoutMicros);
}

void StreamBase::Start(Direction direction, char* buf, int len, ReadFunctor readFun, WriteFunctor writeFun)
{
   BASALT_ASSERT(this->IsLocked());
   if (buf == nullptr) {
      BASALT_THROW(Basalt::InvalidArgumentException, "Null buffer");
   }
   // A read of 0 bytes would complete like the end of the stream.
   if (len <= 0) {
      BASALT_THROW(Basalt::InvalidArgumentException, "Length must be above 0");
   }
   AsyncOp& async = OpOf(direction);
   // Closed wins over a completion still running on another thread: nothing can start again.
   if (_closed) {
      BASALT_THROW(Basalt::InvalidStateException, "Stream is closed");
   }
   // A restart is allowed only from the completion of this very operation on this thread, matched
   // by the address of its CompletingState.
   const bool restartFromCompletion = async.state == AsyncState::COMPLETING && async.completing == sCompletingState;
   if (async.state == AsyncState::PENDING || (async.state == AsyncState::COMPLETING && !restartFromCompletion)) {
      BASALT_THROW(Basalt::InProgressException, "Operation is in progress");
   }
   async.state = AsyncState::PENDING;
   async.bytes = 0;
   async.completing = nullptr;
   async.failure = nullptr;
   async.hasResult = false;
   // hasFun decides in Complete whether the result goes to a waiter or to the function.
   async.hasFun = !readFun.IsNull() || !writeFun.IsNull();
   async.readFun = std::move(readFun);
   async.writeFun = std::move(writeFun);
   StartIoLocked(direction, buf, len);
}

void StreamBase::Complete(Direction direction, int bytes, std::exception_ptr failure)
{
   AsyncOp& async = OpOf(direction);
   const CompletingState completing{this};
   ReadFunctor readFun;
   WriteFunctor writeFun;
   {
      MutexLocker locker(GetMutex());
      // Nothing is pending in a closed direction, so the result is dropped.
      if (async.state == AsyncState::CLOSED) {
         return;
      }
      BASALT_ASSERT(async.state == AsyncState::PENDING);
      async.bytes = bytes;
      if (!async.hasFun) {
         // Nothing runs on this thread: the direction is free as soon as the waiter has the
         // result, so back-to-back synchronous calls never meet a completion still on its way out.
         // The failure goes to the waiter whole: this thread keeps no share of it to drop later.
         async.failure = std::move(failure);
         async.hasResult = true;
         // A direction closed while its operation was pending becomes CLOSED only now, once the
         // result is in.
         async.state = _closed ? AsyncState::CLOSED : AsyncState::IDLE;
         FinishedOf(direction).Broadcast();
         return;
      }
      // Copied, not moved: InvokeFunction needs it after the lock is released.
      async.failure = failure;
      async.state = AsyncState::COMPLETING;
      BASALT_ASSERT(sCompletingState == nullptr);
      sCompletingState = &completing;
      async.completing = &completing;
      // Moved out: the function may start the next operation, which brings its own.
      readFun = std::move(async.readFun);
      writeFun = std::move(async.writeFun);
   }
   // Without the lock, so that the function can start the next operation on this stream.
   InvokeFunction(direction, readFun, writeFun, bytes, failure);
   MutexLocker locker(GetMutex());
   BASALT_ASSERT(sCompletingState != nullptr);
   sCompletingState = nullptr;
   // If the function started a new operation, completing no longer points here and that operation
   // is left alone.
   if (async.state == AsyncState::COMPLETING && async.completing == &completing) {
      async.state = _closed ? AsyncState::CLOSED : AsyncState::IDLE;
      async.completing = nullptr;
      async.failure = nullptr;
   }
}

void StreamBase::InvokeFunction(Direction direction, const ReadFunctor& readFun, const WriteFunctor& writeFun,
                                int bytes, const std::exception_ptr& failure)
{
   const char* const what = direction == Direction::Read ? "Unexpected exception in readFun.Invoke: %1"
                                                         : "Unexpected exception in writeFun.Invoke: %1";
   try {
      Basalt::Exception* exception = nullptr;
      // The caught object is the one the pointer owns, so it outlives the call.
      try {
         if (failure) {
            std::rethrow_exception(failure);
         }
      } catch (Basalt::Exception& e) {
         exception = &e;
      }
      if (direction == Direction::Read) {
         readFun(this, exception, bytes);
      } else {
         writeFun(this, exception);
      }
   } catch (const std::exception& e) {
      LogInternal(GetDefaultLogger(), 2, what, e.what());
   } catch (...) {
      LogInternal(GetDefaultLogger(), 2, what, "unknown exception");
   }
}

int StreamBase::Wait(Direction direction, int64_t timeoutMicros)
{
   MutexLocker locker(GetMutex());
   return WaitLocked(direction, timeoutMicros);
}

int StreamBase::WaitLocked(Direction direction, int64_t timeoutMicros)
{
   BASALT_ASSERT(this->IsLocked());
   AsyncOp& async = OpOf(direction);
   if (!async.hasResult) {
      // Closed with nothing pending and no result left, so there is nothing to wait for.
      if (_closed && async.state != AsyncState::PENDING) {
         BASALT_THROW(Basalt::InvalidStateException, "Stream is closed");
      }
      if (async.state == AsyncState::IDLE) {
         BASALT_THROW(Basalt::NotInProgressException, "Operation is not in progress");
      }
      // An operation that has a function delivers its result there, so it cannot be waited on.
      if (async.hasFun) {
         BASALT_THROW(Basalt::InProgressException, "Operation has a completion function");
      }
   }
   // One deadline for the whole wait: wake-ups before it (the clock moving, say) use none of it up.
   const int64_t deadline = timeoutMicros < 0 ? 0 : Basalt::System::DeadlineAfter(timeoutMicros);
   Basalt::System::Condition& finished = FinishedOf(direction);
   while (async.state == AsyncState::PENDING) {
      if (timeoutMicros < 0) {
         finished.Wait(GetMutex());
      } else if (!finished.WaitUntil(GetMutex(), deadline) && async.state == AsyncState::PENDING) {
         BASALT_THROW(Basalt::TimeoutException, "Operation timed out");
      }
   }
   // The result is taken once: a second wait on it throws.
   async.hasResult = false;
   if (async.failure) {
      std::rethrow_exception(std::exchange(async.failure, nullptr));
   }
   return async.bytes;
}

void StreamBase::Cancel(Direction direction)
{
   MutexLocker locker(GetMutex());
   // Only a completion function running on this thread for this stream may cancel.
   if (sCompletingState == nullptr || sCompletingState->stream != this) {
      BASALT_THROW(Basalt::WrongThreadException, "Wrong Thread");
   }
   if (OpOf(direction).state == AsyncState::PENDING) {
      CancelIoLocked();
   }
}

void StreamBase::MarkClosedLocked()
{
   BASALT_ASSERT(this->IsLocked());
   _closed = true;
   for (AsyncOp& async : _ops) {
      // PENDING and COMPLETING are left for Complete, which sets CLOSED when they finish.
      if (async.state == AsyncState::IDLE) {
         async.state = AsyncState::CLOSED;
      }
   }
}

bool StreamBase::IsClosedLocked()
{
   BASALT_ASSERT(this->IsLocked());
   return _closed;
}

} // namespace Dr
