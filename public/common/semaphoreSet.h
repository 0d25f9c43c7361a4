#pragma once
// Counting semaphores of one size, one per key, made on first use.

#include <basalt/clock.h>
#include <basalt/lock.h>
#include <basalt/runTimeFailure.h>

#include <cstdint>
#include <map>

namespace Dr {

template <typename Key>
class SemaphoreSet {
public:
   explicit SemaphoreSet(uint32_t initValue) : _initValue(CheckedSize(initValue)) {}
   SemaphoreSet(const SemaphoreSet&) = delete;
   SemaphoreSet& operator=(const SemaphoreSet&) = delete;

   // Takes a slot of key if one is free.
   bool TryAcquire(const Key& key)
   {
      Basalt::System::MutexLocker lock(_mutex);
      return TryAcquireLocked(key);
   }

   // Waits for a slot of key: without limit when timeoutMicros is 0, otherwise at most that long
   // on the process clock (a negative time-out does not wait). The test for a free slot and the
   // start of the wait happen under one lock, so a release in between is never missed.
   bool Acquire(const Key& key, int64_t timeoutMicros)
   {
      Basalt::System::MutexLocker lock(_mutex);
      const int64_t start = Basalt::System::GetClock()->NowMicros();
      for (;;) {
         if (TryAcquireLocked(key)) {
            return true;
         }
         if (timeoutMicros == 0) {
            _condition.Wait(_mutex);
            continue;
         }
         const int64_t left = timeoutMicros - (Basalt::System::GetClock()->NowMicros() - start);
         if (left <= 0 || !_condition.TimedWait(_mutex, left)) {
            return false;
         }
      }
   }

   // Gives a slot of key back and wakes one waiter.
   void Release(const Key& key)
   {
      Basalt::System::MutexLocker lock(_mutex);
      auto iter = this->_semaphores.find(key);
      BASALT_ASSERT(iter != this->_semaphores.end());
      BASALT_ASSERT(iter->second < this->_initValue);
      ++iter->second;
      _condition.Signal();
   }

private:
   static uint32_t CheckedSize(uint32_t initValue)
   {
      BASALT_ASSERT(initValue > 0);
      return initValue;
   }

   bool TryAcquireLocked(const Key& key)
   {
      auto [iter, made] = _semaphores.emplace(key, _initValue);
      if (iter->second == 0) {
         return false;
      }
      --iter->second;
      return true;
   }

   const uint32_t _initValue;
   std::map<Key, uint32_t> _semaphores; // free slots
   Basalt::System::Mutex _mutex;
   Basalt::System::Condition _condition;
};

} // namespace Dr
