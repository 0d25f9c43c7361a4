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

   // Waits for a slot of key: without limit when timeoutMicros is 0, otherwise until one deadline
   // that far ahead on the process clock (a negative time-out does not wait). The test for a free
   // slot and the start of the wait happen under one lock, so a release in between is never
   // missed; a waiter that wakes at its deadline still takes a slot freed meanwhile.
   bool Acquire(const Key& key, int64_t timeoutMicros)
   {
      Basalt::System::MutexLocker lock(_mutex);
      const int64_t deadline = Basalt::System::DeadlineAfter(timeoutMicros);
      while (!TryAcquireLocked(key)) {
         if (timeoutMicros == 0) {
            _condition.Wait(_mutex);
         } else if (!_condition.WaitUntil(_mutex, deadline)) {
            return TryAcquireLocked(key);
         }
      }
      return true;
   }

   // Gives a slot of key back. Every waiter wakes: one may wait for another key, or be about to
   // give up at its deadline, and a single wake-up spent on it would leave the slot unseen.
   void Release(const Key& key)
   {
      Basalt::System::MutexLocker lock(_mutex);
      auto iter = this->_semaphores.find(key);
      BASALT_ASSERT(iter != this->_semaphores.end());
      BASALT_ASSERT(iter->second < this->_initValue);
      ++iter->second;
      _condition.Broadcast();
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
