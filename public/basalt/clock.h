#pragma once
// The injectable monotonic clock that timers and timed waits read.

#include <basalt/object.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace Basalt::System {

class Clock : public virtual Object {
public:
   // Microseconds on a monotonic scale.
   virtual int64_t NowMicros() = 0;
   // Blocks on cv (lock held) until a notification, a spurious wake-up or the clock passing
   // deadline. The caller re-checks its predicate and the time.
   virtual void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          int64_t deadlineMicros) = 0;
};

// The process clock: the monotonic clock unless a test installed another.
Clock* GetClock();
// The deadline of a wait of timeoutMicros starting now on the process clock, computed once before
// the wait begins. A negative time-out has passed already; one beyond the clock's range ends
// with the range.
int64_t DeadlineAfter(int64_t timeoutMicros);
// Installs clock (null restores the monotonic clock) and wakes the timers so they re-read it.
void SetClock(Clock* clock);

// A clock that stands still until Advance. Waiters re-check it on every advance.
class ManualClock : public Clock, public ObjectImpl {
public:
   explicit ManualClock(int64_t startMicros = 1'000'000);

   int64_t NowMicros() override;
   void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  int64_t deadlineMicros) override;
   void Advance(int64_t micros);

private:
   std::mutex _mutex;
   int64_t _now;
   std::vector<std::condition_variable*> _waiters;
};

// Installs a manual clock for the lifetime of the guard (tests); the clock installed before comes
// back when the guard goes.
class ScopedManualClock {
public:
   ScopedManualClock();
   ~ScopedManualClock();
   ScopedManualClock(const ScopedManualClock&) = delete;
   ScopedManualClock& operator=(const ScopedManualClock&) = delete;

   ManualClock& operator*() { return *_clock; }
   ManualClock* operator->() { return _clock.Get(); }

private:
   Ref<ManualClock> _clock;
   Ref<Clock> _previous; // null for the monotonic clock
};

} // namespace Basalt::System
