#include <basalt/clock.h>

#include "threadPoolImpl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

namespace Basalt::System {

namespace {

class MonotonicClock : public Clock, public ObjectImpl {
public:
   static constexpr int64_t LongestWait = 3'600'000'000;

   int64_t NowMicros() override
   {
      using namespace std::chrono;
      return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
   }

   void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  int64_t deadlineMicros) override
   {
      using namespace std::chrono;
      // One wait ends within the hour, so that no deadline overflows the clock's own scale; the
      // caller takes the return for a wake-up and waits again.
      cv.wait_until(lock, steady_clock::time_point(microseconds(std::min(deadlineMicros, NowMicros() + LongestWait))));
   }
};

// Never destroyed: pool threads may read the clock while the process exits.
MonotonicClock& Monotonic()
{
   static MonotonicClock* clock = [] {
      auto* c = new MonotonicClock;
      c->IncRef();
      return c;
   }();
   return *clock;
}

std::atomic<Clock*> installed{nullptr};

// Waiters of a manual clock look again at least this often, so a notification that slipped in
// between their check and their wait costs at most this long.
constexpr auto ManualRecheck = std::chrono::milliseconds(2);

} // namespace

Clock* GetClock()
{
   Clock* clock = installed.load(std::memory_order_acquire);
   return clock != nullptr ? clock : &Monotonic();
}

int64_t DeadlineAfter(int64_t timeoutMicros)
{
   const int64_t now = GetClock()->NowMicros();
   const int64_t timeout = std::max<int64_t>(timeoutMicros, 0);
   return timeout > std::numeric_limits<int64_t>::max() - now ? std::numeric_limits<int64_t>::max() : now + timeout;
}

void SetClock(Clock* clock)
{
   if (clock != nullptr) {
      clock->IncRef();
   }
   Clock* previous = installed.exchange(clock, std::memory_order_acq_rel);
   Detail::NotifyTimersOfClockChange();
   // A waiter may have loaded the previous clock just now and still use it: keep it alive.
   if (previous != nullptr) {
      static std::mutex retiredMutex;
      static auto* retired = new std::vector<Ref<Clock>>;
      std::lock_guard<std::mutex> lock(retiredMutex);
      retired->emplace_back(previous);
      previous->DecRef();
   }
}

ManualClock::ManualClock(int64_t startMicros) : _now(startMicros) {}

int64_t ManualClock::NowMicros()
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _now;
}

void ManualClock::WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            int64_t deadlineMicros)
{
   {
      std::lock_guard<std::mutex> guard(_mutex);
      if (_now >= deadlineMicros) {
         return;
      }
      _waiters.push_back(&cv);
   }
   cv.wait_until(lock, std::chrono::steady_clock::now() + ManualRecheck);
   std::lock_guard<std::mutex> guard(_mutex);
   _waiters.erase(std::find(_waiters.begin(), _waiters.end(), &cv));
}

void ManualClock::Advance(int64_t micros)
{
   std::lock_guard<std::mutex> guard(_mutex);
   _now += micros;
   for (std::condition_variable* cv : _waiters) {
      cv->notify_all();
   }
}

ScopedManualClock::ScopedManualClock() : _clock(new ManualClock), _previous(installed.load(std::memory_order_acquire))
{
   SetClock(_clock.Get());
}

ScopedManualClock::~ScopedManualClock()
{
   SetClock(_previous.Get());
}

} // namespace Basalt::System
