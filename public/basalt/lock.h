#pragma once
// Locks that know their owners: every query answers for the calling thread.

#include <basalt/object.h>
#include <basalt/threadSafety.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

namespace Basalt::System {

// A small, never-reused, non-zero identifier of the calling thread.
uint64_t CurrentThreadId();

class Condition;

// Non-recursive mutex. Locking it twice from one thread is a run-time failure.
class BASALT_CAPABILITY("mutex") Mutex {
public:
   Mutex() = default;
   Mutex(const Mutex&) = delete;
   Mutex& operator=(const Mutex&) = delete;

   // The lock's own operations are what the analysis builds on, not what it can check.
   void Lock() BASALT_ACQUIRE() BASALT_NO_THREAD_SAFETY_ANALYSIS;
   bool TryLock() BASALT_TRY_ACQUIRE(true) BASALT_NO_THREAD_SAFETY_ANALYSIS;
   void Unlock() BASALT_RELEASE() BASALT_NO_THREAD_SAFETY_ANALYSIS;
   bool IsLocked() const { return _owner.load(std::memory_order_relaxed) == CurrentThreadId(); }

private:
   friend class Condition;
   std::mutex _mutex;
   std::atomic<uint64_t> _owner{0};
};

// Condition variable over a Mutex. Timed waits read the process clock (basalt/clock.h), so a
// manual clock drives them in tests.
class Condition {
public:
   Condition() = default;
   Condition(const Condition&) = delete;
   Condition& operator=(const Condition&) = delete;

   // The caller holds mutex. Wake-ups may be spurious: wait in a loop on the predicate.
   void Wait(Mutex& mutex) BASALT_REQUIRES(mutex);
   // Returns false when the clock passed now + timeoutMicros before a wake-up. One wait only: a
   // loop that waits again after a wake-up waits until one deadline instead (WaitUntil).
   bool TimedWait(Mutex& mutex, int64_t timeoutMicros) BASALT_REQUIRES(mutex);
   // As TimedWait, against an absolute deadline of the process clock (see DeadlineAfter).
   bool WaitUntil(Mutex& mutex, int64_t deadlineMicros) BASALT_REQUIRES(mutex);
   void Signal() { _cv.notify_one(); }
   void Broadcast() { _cv.notify_all(); }

private:
   std::condition_variable _cv;
};

// An object that is its own lock: the fields it guards name the object (BASALT_GUARDED_BY(this)).
class BASALT_CAPABILITY("mutex") LockableObject : public virtual Object {
public:
   virtual void Lock() BASALT_ACQUIRE() = 0;
   virtual void Unlock() BASALT_RELEASE() = 0;
   virtual bool IsLocked() = 0;
};

class LockableObjectImpl : public virtual LockableObject {
public:
   // The object and its mutex are one lock to the analysis (see GetMutex).
   void Lock() override BASALT_ACQUIRE() BASALT_NO_THREAD_SAFETY_ANALYSIS { _mutex.Lock(); }
   void Unlock() override BASALT_RELEASE() BASALT_NO_THREAD_SAFETY_ANALYSIS { _mutex.Unlock(); }
   bool IsLocked() override { return _mutex.IsLocked(); }

protected:
   Mutex& GetMutex() BASALT_RETURN_CAPABILITY(this) { return _mutex; }

private:
   Mutex _mutex;
};

// A lockable object that threads can wait on under its lock.
class WaitableObjectImpl : public LockableObjectImpl {
public:
   // The caller holds the object's lock.
   void Wait() BASALT_REQUIRES(this) { _condition.Wait(GetMutex()); }
   bool TimedWait(int64_t timeoutMicros) BASALT_REQUIRES(this)
   {
      return _condition.TimedWait(GetMutex(), timeoutMicros);
   }
   bool WaitUntil(int64_t deadlineMicros) BASALT_REQUIRES(this)
   {
      return _condition.WaitUntil(GetMutex(), deadlineMicros);
   }
   void Notify() { _condition.Signal(); }
   void NotifyAll() { _condition.Broadcast(); }

private:
   Condition _condition;
};

// Reader/writer lock. Read locks are recursive per thread (a thread that holds one is granted
// another at once, so nested shared guards never deadlock behind a waiting writer); write locks
// are not. Waiting writers block new readers. Uncontended operations are one atomic update; a
// thread that has to wait sleeps on a condition.
class BASALT_CAPABILITY("rwlock") RWLock {
public:
   RWLock() = default;
   RWLock(const RWLock&) = delete;
   RWLock& operator=(const RWLock&) = delete;

   void ReadLock() BASALT_ACQUIRE_SHARED() BASALT_NO_THREAD_SAFETY_ANALYSIS;
   void WriteLock() BASALT_ACQUIRE() BASALT_NO_THREAD_SAFETY_ANALYSIS;
   // Releases the write lock, or one level of the read lock, held by the calling thread.
   void Unlock() BASALT_RELEASE_GENERIC() BASALT_NO_THREAD_SAFETY_ANALYSIS;
   // Turns the caller's read lock into the write lock without letting another writer in between.
   // Returns false, still holding the read lock, when that cannot be done: another thread is
   // already upgrading, or the caller holds its read lock more than once. (How the lock is held
   // after the call depends on the result: the analysis cannot follow it.)
   bool UpgradeReadLock();
   // Turns the caller's write lock into a read lock without letting a writer in between.
   void DowngradeWriteLock();

   bool IsReadLocked() const;
   bool IsWriteLocked() const { return _writer.load(std::memory_order_relaxed) == CurrentThreadId(); }
   bool IsUnlocked() const { return !IsWriteLocked() && !IsReadLocked(); }

private:
   static constexpr uint64_t WriterBit = 1ull << 63;
   static constexpr uint64_t UpgraderBit = 1ull << 62;      // a reader waits to become the writer
   static constexpr uint64_t WriterWaitingBit = 1ull << 61; // new readers hold back
   static constexpr uint64_t WaitersBit = 1ull << 60;       // somebody sleeps on _changed
   static constexpr uint64_t ReaderMask = WaitersBit - 1;   // number of reading threads

   // Sleeps until take(state, next) accepts a state and next is stored in its place.
   template <typename Take>
   void AcquireSlow(std::unique_lock<std::mutex>& lock, Take take);
   void WakeWaiters();

   // How deeply the calling thread holds lock for reading; 0 when it does not. Each thread keeps
   // its own record, so the question needs no lock.
   static int ReadDepthOfThisThread(const RWLock* lock);
   // Records depth (0 forgets the lock).
   static void SetReadDepthOfThisThread(const RWLock* lock, int depth);

   std::atomic<uint64_t> _state{0};
   std::atomic<uint64_t> _writer{0};
   std::mutex _mutex; // waiting only
   std::condition_variable _changed;
   int _writersWaiting = 0; // under _mutex
};

// An object that is its own reader/writer lock (BASALT_GUARDED_BY(this) on the fields it guards).
class BASALT_CAPABILITY("rwlock") RWLockableObject : public virtual Object {
public:
   virtual void ReadLock() BASALT_ACQUIRE_SHARED() = 0;
   virtual void WriteLock() BASALT_ACQUIRE() = 0;
   virtual void Unlock() BASALT_RELEASE_GENERIC() = 0;
   virtual bool UpgradeReadLock() = 0;
   virtual void DowngradeWriteLock() = 0;
   virtual bool IsReadLocked() = 0;
   virtual bool IsWriteLocked() = 0;
   virtual bool IsUnlocked() = 0;
};

class RWLockableObjectImpl : public virtual RWLockableObject {
public:
   // The object and its lock are one to the analysis.
   void ReadLock() override BASALT_ACQUIRE_SHARED() BASALT_NO_THREAD_SAFETY_ANALYSIS { _lock.ReadLock(); }
   void WriteLock() override BASALT_ACQUIRE() BASALT_NO_THREAD_SAFETY_ANALYSIS { _lock.WriteLock(); }
   void Unlock() override BASALT_RELEASE_GENERIC() BASALT_NO_THREAD_SAFETY_ANALYSIS { _lock.Unlock(); }
   bool UpgradeReadLock() override { return _lock.UpgradeReadLock(); }
   void DowngradeWriteLock() override { _lock.DowngradeWriteLock(); }
   bool IsReadLocked() override { return _lock.IsReadLocked(); }
   bool IsWriteLocked() override { return _lock.IsWriteLocked(); }
   bool IsUnlocked() override { return _lock.IsUnlocked(); }

private:
   RWLock _lock;
};

// A lock for a few instructions' worth of work that is rarely contended (bookkeeping inside
// an object). Not owner-aware and not recursive; a waiter spins, yielding now and then. The
// operations keep the standard names so that std::lock_guard takes it.
class BASALT_CAPABILITY("spin lock") SpinLock {
public:
   SpinLock() = default;
   SpinLock(const SpinLock&) = delete;
   SpinLock& operator=(const SpinLock&) = delete;

   void lock() BASALT_ACQUIRE() BASALT_NO_THREAD_SAFETY_ANALYSIS
   {
      for (unsigned spins = 1; _held.exchange(true, std::memory_order_acquire); ++spins) {
         while (_held.load(std::memory_order_relaxed)) {
            if (spins++ % 64 == 0) {
               std::this_thread::yield();
            }
         }
      }
   }
   void unlock() BASALT_RELEASE() BASALT_NO_THREAD_SAFETY_ANALYSIS { _held.store(false, std::memory_order_release); }

private:
   std::atomic<bool> _held{false};
};

// Scope guard for a Mutex.
class BASALT_SCOPED_CAPABILITY MutexLocker {
public:
   explicit MutexLocker(Mutex& mutex) BASALT_ACQUIRE(mutex) : _mutex(mutex) { _mutex.Lock(); }
   ~MutexLocker() BASALT_RELEASE() { _mutex.Unlock(); }
   MutexLocker(const MutexLocker&) = delete;
   MutexLocker& operator=(const MutexLocker&) = delete;

private:
   Mutex& _mutex;
};

} // namespace Basalt::System
