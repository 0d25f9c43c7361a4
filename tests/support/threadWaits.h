#pragma once
// What tests wait for when another thread does the work: a condition that comes true, a one-shot
// latch. The real-time limits only keep a broken test from hanging; they measure nothing.

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace TestSupport {

constexpr auto HangGuard = std::chrono::seconds(20);

// Waits until condition holds; false when the hang guard ran out first.
template <typename Condition>
bool Eventually(Condition condition, std::chrono::seconds limit = HangGuard)
{
   const auto end = std::chrono::steady_clock::now() + limit;
   while (!condition()) {
      if (std::chrono::steady_clock::now() > end) {
         return false;
      }
      std::this_thread::yield();
   }
   return true;
}

// Waiters pass once it is open; opening it again changes nothing.
class Latch {
public:
   void Open()
   {
      std::call_once(_opened, [this] { _promise.set_value(); });
   }
   bool Wait() const { return _future.wait_for(HangGuard) == std::future_status::ready; }

private:
   std::once_flag _opened;
   std::promise<void> _promise;
   std::shared_future<void> _future{_promise.get_future().share()};
};

} // namespace TestSupport
