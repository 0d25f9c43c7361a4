#include <basalt/clock.h>

#include "threadPoolImpl.h"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace Basalt::System {

namespace {

class MonotonicClock : public Clock, public ObjectImpl {
public:
   int64_t NowMicros() override
   {
      using namespace std::chrono;
      return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
   }

   void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  int64_t deadlineMicros) override
   {
      using namespace std::chrono;
      cv.wait_until(lock, steady_clock::time_point(microseconds(deadlineMicros)));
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
   cv.wait_for(lock, ManualRecheck);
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
