/*
 * Wraps std::atomic for integers, with acquire loads, release stores and acq_rel read-modify-write
 * operations. The ReadAnd forms return the value before the change and the AndRead forms return
 * the value after it. Copying is deleted, as it is for std::atomic.
 */
#pragma once
// Atomic integers with the runtime's operation names.

#include <atomic>
#include <type_traits>

namespace Basalt {

template <typename T>
class Atomic {
   static_assert(std::is_integral_v<T>, "Atomic holds integers");

public:
   constexpr Atomic(T value = 0) : _value(value) {}
   Atomic(const Atomic&) = delete;
   Atomic& operator=(const Atomic&) = delete;

   T Get() const { return _value.load(std::memory_order_acquire); }
   void Set(T value) { _value.store(value, std::memory_order_release); }
   T ReadAndIncrement() { return _value.fetch_add(1, std::memory_order_acq_rel); }
   T IncrementAndRead() { return _value.fetch_add(1, std::memory_order_acq_rel) + 1; }
   T ReadAndDecrement() { return _value.fetch_sub(1, std::memory_order_acq_rel); }
   T DecrementAndRead() { return _value.fetch_sub(1, std::memory_order_acq_rel) - 1; }
   T ReadAndAdd(T delta) { return _value.fetch_add(delta, std::memory_order_acq_rel); }
   // Stores desired when the value equals expected; returns whether it did.
   bool CompareAndSwap(T expected, T desired)
   {
      // expected is a by-value copy, so the current value it receives on failure never reaches the
      // caller. The strong form never fails spuriously, so false means the value really differed.
      return _value.compare_exchange_strong(expected, desired, std::memory_order_acq_rel);
   }

private:
   std::atomic<T> _value;
};

} // namespace Basalt
