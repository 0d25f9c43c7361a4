/*
 * Checks the process clock and the manual clock. GetClock never runs backwards. DeadlineAfter
 * clamps instead of overflowing. A ManualClock moves only when advanced. A ScopedManualClock is
 * installed only for its scope, and SetClock(nullptr) brings the monotonic clock back.
 * ManualClock::WaitUntil lets a waiter go only once the clock reaches its deadline.
 */
#include "testSupport.h"

#include <basalt/clock.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

using Basalt::Ref;
using Basalt::System::Clock;
using Basalt::System::GetClock;
using Basalt::System::ManualClock;
using Basalt::System::ScopedManualClock;
using Basalt::System::SetClock;

namespace {

TEST(ClockTest, TheProcessClockIsMonotonic)
{
   Clock* clock = GetClock();
   ASSERT_NE(clock, nullptr);
   int64_t last = clock->NowMicros();
   for (int i = 0; i < 1000; ++i) {
      const int64_t now = clock->NowMicros();
      EXPECT_GE(now, last);
      last = now;
   }
}

TEST(ClockTest, DeadlinesAreTakenOnTheProcessClockAndStayInItsRange)
{
   ScopedManualClock clock;
   // The deadline is read from the scoped manual clock, which stays still, so each expected value
   // can be computed from this one reading.
   const int64_t now = clock->NowMicros();
   const int64_t max = std::numeric_limits<int64_t>::max();
   const std::pair<int64_t, int64_t> cases[] = {
      {0, now}, {5, now + 5}, {-5, now}, {std::numeric_limits<int64_t>::min(), now}, {max - now, max}, {max, max}};
   for (const auto& [timeout, deadline] : cases) {
      EXPECT_EQ(deadline, Basalt::System::DeadlineAfter(timeout)) << timeout;
   }
}

TEST(ClockTest, ManualClockStandsStillUntilAdvanced)
{
   Ref<ManualClock> clock(new ManualClock(5'000));
   EXPECT_EQ(clock->NowMicros(), 5'000);
   EXPECT_EQ(clock->NowMicros(), 5'000);
   clock->Advance(250);
   EXPECT_EQ(clock->NowMicros(), 5'250);
   clock->Advance(0);
   EXPECT_EQ(clock->NowMicros(), 5'250);
   // A default-constructed ManualClock starts at 1'000'000 microseconds.
   EXPECT_EQ(Ref<ManualClock>(new ManualClock)->NowMicros(), 1'000'000);
}

TEST(ClockTest, ScopedManualClockIsInstalledForItsLifetime)
{
   Clock* before = GetClock();
   {
      ScopedManualClock clock;
      EXPECT_EQ(GetClock(), &*clock);
      EXPECT_NE(GetClock(), before);
      const int64_t start = GetClock()->NowMicros();
      clock->Advance(42);
      EXPECT_EQ(GetClock()->NowMicros(), start + 42);
   }
   EXPECT_EQ(GetClock(), before);
}

TEST(ClockTest, SetClockInstallsAnyClockAndNullRestoresTheMonotonicOne)
{
   Clock* monotonic = GetClock();
   {
      Ref<ManualClock> manual(new ManualClock(7));
      SetClock(manual.Get());
      EXPECT_EQ(GetClock(), manual.Get());
   } // the process clock keeps it alive
   // The installed clock still answers after the local Ref is gone, because SetClock holds its own
   // reference.
   EXPECT_EQ(GetClock()->NowMicros(), 7);
   SetClock(nullptr);
   EXPECT_EQ(GetClock(), monotonic);
}

// A waiter of the manual clock returns once an advance reaches its deadline, not before.
TEST(ClockTest, ManualClockWaitUntilReturnsOnceTheDeadlineIsReached)
{
   struct Shared {
      Ref<ManualClock> clock{new ManualClock(0)};
      std::mutex mutex;
      std::condition_variable cv;
      BasaltTest::Counter wakeUps;
      BasaltTest::Event reached;
   };
   // The state is on the heap and captured by value, so the worker can still use it if an ASSERT
   // returns from the test early.
   auto shared = std::make_shared<Shared>();
   BasaltTest::Worker waiter([shared] {
      std::unique_lock<std::mutex> lock(shared->mutex);
      while (shared->clock->NowMicros() < 100) {
         shared->clock->WaitUntil(shared->cv, lock, 100);
         shared->wakeUps.Increment();
      }
      shared->reached.Set();
   });
   // Before time moves, this waits until the waiter has been in its loop and come back from
   // WaitUntil at least once.
   ASSERT_TRUE(shared->wakeUps.WaitForAtLeast(1));
   shared->clock->Advance(99);
   const int seen = shared->wakeUps.Get();
   // Two more wake-ups after the advance to 99 show the waiter read the clock again and stayed in
   // its loop, because 99 < 100.
   ASSERT_TRUE(shared->wakeUps.WaitForAtLeast(seen + 2));
   EXPECT_FALSE(shared->reached.IsSet());
   // Reaching 100 ends the waiter's loop, and it sets the event.
   shared->clock->Advance(1);
   EXPECT_TRUE(shared->reached.Wait());
   EXPECT_TRUE(waiter.Finish());
}

TEST(ClockTest, ManualClockWaitUntilAPassedDeadlineReturnsAtOnce)
{
   Ref<ManualClock> clock(new ManualClock(100));
   std::mutex mutex;
   std::condition_variable cv;
   std::unique_lock<std::mutex> lock(mutex);
   // A deadline equal to now and one already past both return without blocking, and the lock is
   // still held afterwards.
   clock->WaitUntil(cv, lock, 100);
   clock->WaitUntil(cv, lock, 50);
   EXPECT_TRUE(lock.owns_lock());
}

} // namespace
