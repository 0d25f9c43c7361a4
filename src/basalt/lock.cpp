/*
 * Mutex, Condition and RWLock sit on std::mutex and std::condition_variable and record the holding
 * thread's small per-process id beside the lock, for the assertions. Condition waits lend the
 * Mutex's std::mutex to a std::unique_lock for the wait and restore the owner afterwards. RWLock
 * packs a reader count and writer, upgrader, writer-waiting and waiters flags into one atomic
 * word: an uncontended acquire is one compare-exchange, and a contended one sleeps on _changed
 * under _mutex. Each thread keeps its own read depth per lock, so nested reads count once in the
 * shared word.
 */
#include <basalt/lock.h>

#include <basalt/clock.h>
#include <basalt/runTimeFailure.h>

#include <algorithm>
#include <vector>

namespace Basalt::System {

uint64_t CurrentThreadId()
{
   // Ids start at 1 so that 0 can mean "no owner" in _owner and _writer; a thread takes its id on
   // its first call.
   static std::atomic<uint64_t> next{1};
   thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
   return id;
}

void Mutex::Lock()
{
   BASALT_ASSERT(!IsLocked());
   _mutex.lock();
   // The owner is set only after the lock is held and cleared before it is released, so it changes
   // only under the lock.
   _owner.store(CurrentThreadId(), std::memory_order_relaxed);
}

bool Mutex::TryLock()
{
   if (IsLocked() || !_mutex.try_lock()) {
      return false;
   }
   _owner.store(CurrentThreadId(), std::memory_order_relaxed);
   return true;
}

void Mutex::Unlock()
{
   BASALT_ASSERT(IsLocked());
   _owner.store(0, std::memory_order_relaxed);
   _mutex.unlock();
}

namespace {

// Hands the caller's hold on mutex to a std::unique_lock for a wait, and back afterwards.
template <typename WaitFn>
void WaitOn(std::mutex& mutex, std::atomic<uint64_t>& owner, WaitFn wait)
{
   BASALT_ASSERT(owner.load(std::memory_order_relaxed) == CurrentThreadId());
   // The mutex is free during the wait and another thread may take it, so the owner must not stay
   // recorded.
   owner.store(0, std::memory_order_relaxed);
   // adopt_lock takes over the mutex already held without locking it again; the release below
   // stops the unique_lock's destructor from unlocking it, so the caller still holds it
   // afterwards.
   std::unique_lock<std::mutex> lock(mutex, std::adopt_lock);
   wait(lock);
   lock.release();
   owner.store(CurrentThreadId(), std::memory_order_relaxed);
}

} // namespace

void Condition::Wait(Mutex& mutex)
{
   WaitOn(mutex._mutex, mutex._owner, [this](std::unique_lock<std::mutex>& lock) { _cv.wait(lock); });
}

bool Condition::TimedWait(Mutex& mutex, int64_t timeoutMicros)
{
   return WaitUntil(mutex, DeadlineAfter(timeoutMicros));
}

bool Condition::WaitUntil(Mutex& mutex, int64_t deadlineMicros)
{
   Clock* clock = GetClock();
   bool inTime = true;
   WaitOn(mutex._mutex, mutex._owner, [&](std::unique_lock<std::mutex>& lock) {
      clock->WaitUntil(_cv, lock, deadlineMicros);
      // The result comes from the clock, not the wait: a notify that arrives after the deadline
      // still reports false.
      inTime = clock->NowMicros() < deadlineMicros;
   });
   return inTime;
}

namespace {

struct HeldRead {
   const RWLock* lock;
   int depth;
};

// Each entry pairs a lock with this thread's read depth; a lock is listed only while its depth is
// above zero.
thread_local std::vector<HeldRead> heldReads;

} // namespace

int RWLock::ReadDepthOfThisThread(const RWLock* lock)
{
   for (const HeldRead& held : heldReads) {
      if (held.lock == lock) {
         return held.depth;
      }
   }
   return 0;
}

void RWLock::SetReadDepthOfThisThread(const RWLock* lock, int depth)
{
   for (auto it = heldReads.begin(); it != heldReads.end(); ++it) {
      if (it->lock == lock) {
         if (depth > 0) {
            it->depth = depth;
         } else {
            heldReads.erase(it);
         }
         return;
      }
   }
   if (depth > 0) {
      heldReads.push_back({lock, depth});
   }
}

template <typename Take>
void RWLock::AcquireSlow(std::unique_lock<std::mutex>& lock, Take take)
{
   for (;;) {
      // Runs with _mutex held; take computes the wanted next state and says whether it may be
      // taken now, and a failed compare-exchange just reads the word again.
      uint64_t state = _state.load(std::memory_order_relaxed);
      uint64_t next = 0;
      if (take(state, next)) {
         if (_state.compare_exchange_weak(state, next, std::memory_order_acquire, std::memory_order_relaxed)) {
            return;
         }
         continue;
      }
      // Announce the sleeper before sleeping; a releaser that sees the bit takes _mutex to wake
      // us, which it cannot do before we wait.
      if ((state & WaitersBit) == 0 &&
          !_state.compare_exchange_weak(state, state | WaitersBit, std::memory_order_relaxed)) {
         continue;
      }
      _changed.wait(lock);
   }
}

void RWLock::WakeWaiters()
{
   std::lock_guard<std::mutex> lock(_mutex);
   // Every sleeper wakes; any that still cannot proceed sets the bit again before it sleeps.
   _state.fetch_and(~WaitersBit, std::memory_order_relaxed);
   _changed.notify_all();
}

void RWLock::ReadLock()
{
   BASALT_ASSERT(!IsWriteLocked());
   // Nested reads only raise the thread-local depth, so a thread already reading is never blocked
   // by a writer waiting behind it, which would deadlock.
   if (const int depth = ReadDepthOfThisThread(this); depth > 0) {
      SetReadDepthOfThisThread(this, depth + 1);
      return;
   }
   auto take = [](uint64_t state, uint64_t& next) {
      next = state + 1;
      // New readers back off while a writer waits, so a steady stream of readers cannot starve
      // writers: with three readers and WriterWaitingBit set, a fourth sleeps.
      return (state & (WriterBit | UpgraderBit | WriterWaitingBit)) == 0;
   };
   uint64_t state = _state.load(std::memory_order_relaxed);
   uint64_t next = 0;
   if (!take(state, next) ||
       !_state.compare_exchange_strong(state, next, std::memory_order_acquire, std::memory_order_relaxed)) {
      std::unique_lock<std::mutex> lock(_mutex);
      AcquireSlow(lock, take);
   }
   SetReadDepthOfThisThread(this, 1);
}

void RWLock::WriteLock()
{
   BASALT_ASSERT(!IsWriteLocked());
   BASALT_ASSERT(!IsReadLocked());
   uint64_t idle = 0;
   // The fast path needs an entirely idle word; any reader, flag or sleeper sends the writer to
   // the slow path.
   if (!_state.compare_exchange_strong(idle, WriterBit, std::memory_order_acquire, std::memory_order_relaxed)) {
      std::unique_lock<std::mutex> lock(_mutex);
      // _writersWaiting is guarded by _mutex: the first queued writer sets WriterWaitingBit and
      // the last to leave clears it.
      if (_writersWaiting++ == 0) {
         _state.fetch_or(WriterWaitingBit, std::memory_order_relaxed);
      }
      AcquireSlow(lock, [](uint64_t state, uint64_t& next) {
         next = state | WriterBit;
         return (state & (WriterBit | UpgraderBit | ReaderMask)) == 0;
      });
      if (--_writersWaiting == 0) {
         _state.fetch_and(~WriterWaitingBit, std::memory_order_relaxed);
      }
   }
   _writer.store(CurrentThreadId(), std::memory_order_relaxed);
}

void RWLock::Unlock()
{
   if (IsWriteLocked()) {
      _writer.store(0, std::memory_order_relaxed);
      if (_state.fetch_and(~WriterBit, std::memory_order_release) & WaitersBit) {
         WakeWaiters();
      }
      return;
   }
   const int depth = ReadDepthOfThisThread(this);
   BASALT_ASSERT(depth > 0);
   SetReadDepthOfThisThread(this, depth - 1);
   // Only the thread's outermost read leaves the shared count; the old value tells whether anyone
   // sleeps.
   if (depth == 1 && (_state.fetch_sub(1, std::memory_order_release) & WaitersBit)) {
      WakeWaiters();
   }
}

bool RWLock::UpgradeReadLock()
{
   const int depth = ReadDepthOfThisThread(this);
   BASALT_ASSERT(depth > 0);
   // A thread that holds this lock more than once for reading cannot upgrade.
   if (depth > 1) {
      return false;
   }
   {
      std::unique_lock<std::mutex> lock(_mutex);
      // Only one upgrade at a time: a second caller gets false and keeps its read. The bit also
      // holds off new readers and writers.
      if (_state.fetch_or(UpgraderBit, std::memory_order_relaxed) & UpgraderBit) {
         return false;
      }
      // The caller's own read is the one left.
      AcquireSlow(lock, [](uint64_t state, uint64_t& next) {
         next = ((state - 1) | WriterBit) & ~UpgraderBit;
         // Waits until the caller's read is the only one left and no writer holds the lock; next
         // removes that read, sets WriterBit and clears UpgraderBit, leaving other flags.
         return (state & (WriterBit | ReaderMask)) == 1;
      });
   }
   _writer.store(CurrentThreadId(), std::memory_order_relaxed);
   SetReadDepthOfThisThread(this, 0);
   return true;
}

void RWLock::DowngradeWriteLock()
{
   BASALT_ASSERT(IsWriteLocked());
   _writer.store(0, std::memory_order_relaxed);
   SetReadDepthOfThisThread(this, 1);
   // Clears the writer bit and counts one reader in a single step.
   if (_state.fetch_sub(WriterBit - 1, std::memory_order_acq_rel) & WaitersBit) {
      WakeWaiters();
   }
}

bool RWLock::IsReadLocked() const
{
   return ReadDepthOfThisThread(this) > 0;
}

} // namespace Basalt::System
