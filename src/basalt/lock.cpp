#include <basalt/lock.h>

#include <basalt/clock.h>
#include <basalt/runTimeFailure.h>

#include <algorithm>

namespace Basalt::System {

uint64_t CurrentThreadId()
{
   static std::atomic<uint64_t> next{1};
   thread_local const uint64_t id = next.fetch_add(1, std::memory_order_relaxed);
   return id;
}

void Mutex::Lock()
{
   BASALT_ASSERT(!IsLocked());
   _mutex.lock();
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
   owner.store(0, std::memory_order_relaxed);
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
   return WaitUntil(mutex, GetClock()->NowMicros() + timeoutMicros);
}

bool Condition::WaitUntil(Mutex& mutex, int64_t deadlineMicros)
{
   Clock* clock = GetClock();
   bool inTime = true;
   WaitOn(mutex._mutex, mutex._owner, [&](std::unique_lock<std::mutex>& lock) {
      clock->WaitUntil(_cv, lock, deadlineMicros);
      inTime = clock->NowMicros() < deadlineMicros;
   });
   return inTime;
}

std::vector<RWLock::Reader>::iterator RWLock::FindReaderLocked(uint64_t thread)
{
   return std::find_if(_readers.begin(), _readers.end(),
                       [thread](const Reader& r) { return r.first == thread; });
}

std::vector<RWLock::Reader>::const_iterator RWLock::FindReaderLocked(uint64_t thread) const
{
   return std::find_if(_readers.begin(), _readers.end(),
                       [thread](const Reader& r) { return r.first == thread; });
}

void RWLock::ReadLock()
{
   const uint64_t me = CurrentThreadId();
   BASALT_ASSERT(!IsWriteLocked());
   std::unique_lock<std::mutex> lock(_mutex);
   if (auto it = FindReaderLocked(me); it != _readers.end()) {
      ++it->second;
      return;
   }
   _changed.wait(lock, [this] {
      return _writer.load(std::memory_order_relaxed) == 0 && _writersWaiting == 0 && _upgrader == 0;
   });
   _readers.emplace_back(me, 1);
}

void RWLock::WriteLock()
{
   const uint64_t me = CurrentThreadId();
   BASALT_ASSERT(!IsWriteLocked());
   std::unique_lock<std::mutex> lock(_mutex);
   BASALT_ASSERT(FindReaderLocked(me) == _readers.end());
   ++_writersWaiting;
   _changed.wait(lock, [this] {
      return _writer.load(std::memory_order_relaxed) == 0 && _readers.empty() && _upgrader == 0;
   });
   --_writersWaiting;
   _writer.store(me, std::memory_order_relaxed);
}

void RWLock::Unlock()
{
   const uint64_t me = CurrentThreadId();
   std::lock_guard<std::mutex> lock(_mutex);
   if (_writer.load(std::memory_order_relaxed) == me) {
      _writer.store(0, std::memory_order_relaxed);
      _changed.notify_all();
      return;
   }
   auto it = FindReaderLocked(me);
   BASALT_ASSERT(it != _readers.end());
   if (--it->second == 0) {
      _readers.erase(it);
      if (_readers.size() <= 1) {
         _changed.notify_all();
      }
   }
}

bool RWLock::UpgradeReadLock()
{
   const uint64_t me = CurrentThreadId();
   std::unique_lock<std::mutex> lock(_mutex);
   auto it = FindReaderLocked(me);
   BASALT_ASSERT(it != _readers.end());
   if (it->second > 1 || _upgrader != 0) {
      return false;
   }
   _upgrader = me;
   _changed.wait(lock, [this] { return _readers.size() == 1; });
   _readers.clear();
   _upgrader = 0;
   _writer.store(me, std::memory_order_relaxed);
   return true;
}

void RWLock::DowngradeWriteLock()
{
   const uint64_t me = CurrentThreadId();
   std::lock_guard<std::mutex> lock(_mutex);
   BASALT_ASSERT(_writer.load(std::memory_order_relaxed) == me);
   _writer.store(0, std::memory_order_relaxed);
   _readers.emplace_back(me, 1);
   _changed.notify_all();
}

bool RWLock::IsReadLocked() const
{
   const uint64_t me = CurrentThreadId();
   std::lock_guard<std::mutex> lock(_mutex);
   return FindReaderLocked(me) != _readers.end();
}

} // namespace Basalt::System
