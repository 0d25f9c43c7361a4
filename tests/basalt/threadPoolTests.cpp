/*
 * Tests the process-wide thread pool. Queued items run once each on pool threads even when items
 * block or wait for other items. Exceptions thrown by items are logged and the pool keeps working.
 * Scheduled items fire by the manual clock in due order and agree with Cancel. The pool outlives
 * every test, so each lambda holds its state through shared_ptrs, and WaitForTimers and
 * WaitForQueue serve as barriers: a check that something has not run is made only after they pass.
 */
#include "testSupport.h"

#include <basalt/clock.h>
#include <basalt/exception.h>
#include <basalt/logger.h>
#include <basalt/threadPool.h>

#include <support/logCapture.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using Basalt::Ref;
using Basalt::System::GetThreadPool;
using Basalt::System::ScheduledItem;
using Basalt::System::ScopedManualClock;
using BasaltTest::Counter;
using BasaltTest::Event;

namespace {

// Schedules an item due now and waits until it ran: afterwards the timer thread has looked at the
// clock and fired everything due so far, so what has not run by then was not due.
void WaitForTimers()
{
   // Shared with the item, so a late run after this wait timed out still sets a live event.
   auto ran = std::make_shared<Event>();
   Ref<ScheduledItem> probe;
   // A delay of 0 is due at once; probe receives the item's handle, which this helper does not
   // use.
   GetThreadPool()->ScheduleWork([ran] { ran->Set(); }, 0, probe);
   ASSERT_TRUE(ran->Wait()) << "the timer thread did not fire an item that was due";
}

// Waits until every queued item before this call has been taken by a worker and one more item ran.
void WaitForQueue()
{
   auto ran = std::make_shared<Event>();
   GetThreadPool()->QueueWork([ran] { ran->Set(); });
   // ASSERT in a void helper only returns from the helper; the calling test is marked failed and
   // carries on.
   ASSERT_TRUE(ran->Wait()) << "the pool did not run queued work";
}

// ---------------------------------------------------------------------------------------------
// Queued work

TEST(ThreadPoolTest, GetThreadPoolIsOneProcessWidePool)
{
   EXPECT_NE(GetThreadPool(), nullptr);
   EXPECT_EQ(GetThreadPool(), GetThreadPool());
}

TEST(ThreadPoolTest, EveryQueuedItemRunsExactlyOnce)
{
   constexpr int Items = 2000;
   // One counter per item, so a duplicate run shows as 2 and a lost one as 0.
   auto runs = std::make_shared<std::vector<std::atomic<int>>>(Items);
   auto done = std::make_shared<Counter>();
   for (int i = 0; i < Items; ++i) {
      GetThreadPool()->QueueWork([runs, done, i] {
         (*runs)[static_cast<size_t>(i)].fetch_add(1);
         done->Increment();
      });
   }
   ASSERT_TRUE(done->WaitForAtLeast(Items));
   // Once the counter reaches Items, one more pass through the queue gives any duplicate run time
   // to show up before the exact count is checked.
   WaitForQueue();
   EXPECT_EQ(done->Get(), Items);
   for (int i = 0; i < Items; ++i) {
      EXPECT_EQ((*runs)[static_cast<size_t>(i)].load(), 1) << "item " << i;
   }
}

TEST(ThreadPoolTest, WorkRunsOnPoolThreadsOnly)
{
   EXPECT_FALSE(GetThreadPool()->ThisThreadExists());
   auto onPool = std::make_shared<std::atomic<int>>(-1);
   auto done = std::make_shared<Event>();
   GetThreadPool()->QueueWork([onPool, done] {
      onPool->store(GetThreadPool()->ThisThreadExists() ? 1 : 0);
      done->Set();
   });
   ASSERT_TRUE(done->Wait());
   EXPECT_EQ(onPool->load(), 1);

   bool fromOtherThread = true;
   // A plain std::thread is not a pool thread; join before the read makes reading the plain bool
   // safe.
   std::thread([&] { fromOtherThread = GetThreadPool()->ThisThreadExists(); }).join();
   EXPECT_FALSE(fromOtherThread);
}

// Work items may block; queued work must still find a thread.
TEST(ThreadPoolTest, BlockedItemsDoNotKeepLaterItemsWaiting)
{
   // The test expects a thirteenth item to run while these twelve are all blocked at once.
   constexpr int Blockers = 12;
   auto started = std::make_shared<Counter>();
   auto release = std::make_shared<Event>();
   auto finished = std::make_shared<Counter>();
   for (int i = 0; i < Blockers; ++i) {
      GetThreadPool()->QueueWork([started, release, finished] {
         started->Increment();
         release->Wait();
         finished->Increment();
      });
   }
   const bool allStarted = started->WaitForAtLeast(Blockers);
   auto later = std::make_shared<Event>();
   GetThreadPool()->QueueWork([later] { later->Set(); });
   const bool laterRan = later->Wait();
   // Released before the checks, so a failed check still frees the blocked pool threads for later
   // tests.
   release->Set();
   EXPECT_TRUE(allStarted) << started->Get() << " of " << Blockers << " blocking items started";
   EXPECT_TRUE(laterRan);
   EXPECT_TRUE(finished->WaitForAtLeast(Blockers));
}

// An item that waits for work it queued itself must not wait on its own thread: an idle thread
// (or a new one) takes the queued item.
TEST(ThreadPoolTest, AnItemCanWaitForWorkItQueued)
{
   constexpr int Waiters = 3;
   auto results = std::make_shared<Counter>();
   for (int i = 0; i < Waiters; ++i) {
      GetThreadPool()->QueueWork([results] {
         auto inner = std::make_shared<Event>();
         GetThreadPool()->QueueWork([inner] { inner->Set(); });
         // The time limit on Wait turns a deadlock into a missing count instead of a hang.
         if (inner->Wait()) {
            results->Increment();
         }
      });
   }
   EXPECT_TRUE(results->WaitForAtLeast(Waiters));
   EXPECT_EQ(results->Get(), Waiters);
}

TEST(ThreadPoolTest, WorkQueuedFromAWorkItemRuns)
{
   auto inner = std::make_shared<Event>();
   GetThreadPool()->QueueWork([inner] { GetThreadPool()->QueueWork([inner] { inner->Set(); }); });
   EXPECT_TRUE(inner->Wait());
}

using TestSupport::MemoryWriter;

TEST(ThreadPoolTest, AnExceptionFromAWorkItemIsLoggedAndThePoolKeepsRunning)
{
   Ref<MemoryWriter> writer(new MemoryWriter);
   // Collects default-logger output in memory; it is removed before the checks so a failing check
   // does not leave it attached.
   Basalt::Service::GetDefaultLogger()->AddWriter(writer.Get());

   GetThreadPool()->QueueWork([] { throw std::runtime_error("queued item failed"); });
   // A non-std exception, which the log is expected to report as "unknown exception".
   GetThreadPool()->QueueWork([] { throw 17; });
   {
      // The manual clock scope ends only after WaitForTimers, so the scheduled item fires under
      // manual time.
      ScopedManualClock clock;
      Ref<ScheduledItem> item;
      GetThreadPool()->ScheduleWork([] { throw Basalt::InvalidStateException("scheduled item failed"); }, 10, item);
      clock->Advance(10);
      WaitForTimers();
   }
   const bool loggedQueued = writer->WaitForContaining("queued item failed");
   const bool loggedScheduled = writer->WaitForContaining("scheduled item failed");
   const bool loggedUnknown = writer->WaitForContaining("unknown exception");
   Basalt::Service::GetDefaultLogger()->RemoveWriter(writer.Get());
   EXPECT_TRUE(loggedQueued);
   EXPECT_TRUE(loggedScheduled);
   EXPECT_TRUE(loggedUnknown);

   // Enough work for every thread of the pool to take some.
   constexpr int Items = 64;
   // After three items threw, all 64 further items must still run.
   auto done = std::make_shared<Counter>();
   for (int i = 0; i < Items; ++i) {
      GetThreadPool()->QueueWork([done] { done->Increment(); });
   }
   EXPECT_TRUE(done->WaitForAtLeast(Items));
}

// ---------------------------------------------------------------------------------------------
// Scheduled work, driven by the manual clock

class ScheduledWorkTest : public ::testing::Test {
protected:
   // Schedules an item that records its name when it runs.
   Ref<ScheduledItem> Schedule(const std::string& name, int64_t delay)
   {
      Ref<ScheduledItem> item;
      // Copies of the shared pointers go into the lambda, so an item firing after this fixture is
      // gone writes only to live objects.
      auto ran = _ran;
      auto mutex = _mutex;
      auto count = _count;
      GetThreadPool()->ScheduleWork(
         [=] {
            {
               std::lock_guard<std::mutex> lock(*mutex);
               ran->push_back(name);
            }
            count->Increment();
         },
         delay, item);
      // Kept so TearDown can cancel it.
      _items.push_back(item);
      return item;
   }
   std::multiset<std::string> Ran() const
   {
      std::lock_guard<std::mutex> lock(*_mutex);
      return {_ran->begin(), _ran->end()};
   }
   bool WaitForRuns(int runs) const { return _count->WaitForAtLeast(runs); }

   void TearDown() override
   {
      // Nothing scheduled here may fire once the real clock is back.
      for (auto& item : _items) {
         // The result is ignored; items that already ran return false here.
         item->Cancel();
      }
   }

   // Constructed first and destroyed last among the members, so manual time lasts until the rest
   // of the fixture is gone.
   ScopedManualClock _clock;
   std::shared_ptr<std::vector<std::string>> _ran = std::make_shared<std::vector<std::string>>();
   std::shared_ptr<std::mutex> _mutex = std::make_shared<std::mutex>();
   std::shared_ptr<Counter> _count = std::make_shared<Counter>();
   std::vector<Ref<ScheduledItem>> _items;
};

TEST_F(ScheduledWorkTest, RunsOnlyOnceTheClockHasMovedTheDelayOn)
{
   Schedule("item", 1000);
   WaitForTimers();
   EXPECT_TRUE(Ran().empty());

   // One short of the 1000 delay; the two barriers show the item still has not run.
   _clock->Advance(999);
   WaitForTimers();
   WaitForQueue();
   EXPECT_TRUE(Ran().empty());

   _clock->Advance(1);
   ASSERT_TRUE(WaitForRuns(1));
   EXPECT_EQ(Ran(), (std::multiset<std::string>{"item"}));

   // A huge further advance does not run the item a second time.
   _clock->Advance(1'000'000);
   WaitForTimers();
   WaitForQueue();
   EXPECT_EQ(Ran().size(), 1u);
}

TEST_F(ScheduledWorkTest, ZeroAndNegativeDelaysRunWithoutTheClockMoving)
{
   // A delay of 0 or below counts as already due, so the clock is never advanced here.
   const int64_t now = _clock->NowMicros();
   Schedule("zero", 0);
   Schedule("negative", -500);
   ASSERT_TRUE(WaitForRuns(2));
   EXPECT_EQ(Ran(), (std::multiset<std::string>{"zero", "negative"}));
   EXPECT_EQ(_clock->NowMicros(), now);
}

TEST_F(ScheduledWorkTest, ItemsFireInDueOrder)
{
   Schedule("c", 300);
   Schedule("a", 100);
   Schedule("b", 200);
   Schedule("a2", 100);
   Schedule("d", 5'000'000);

   struct Step {
      int64_t advance;
      std::multiset<std::string> ran;
   };
   // Elapsed times: 99 runs nothing; 100 runs both items of delay 100; 150 adds nothing; 200 runs
   // b; 300 runs c; 4,999,999 still lacks d; 5,000,000 runs d.
   const Step steps[] = {
      {99, {}},
      {1, {"a", "a2"}},
      {50, {"a", "a2"}},
      {50, {"a", "a2", "b"}},
      {100, {"a", "a2", "b", "c"}},
      {4'999'699, {"a", "a2", "b", "c"}},
      {1, {"a", "a2", "b", "c", "d"}},
   };
   int64_t elapsed = 0;
   for (const Step& step : steps) {
      elapsed += step.advance;
      SCOPED_TRACE("after " + std::to_string(elapsed) + " microseconds");
      _clock->Advance(step.advance);
      // Waits for the expected number of runs first, then the barriers let any extra item appear
      // before the set is compared.
      ASSERT_TRUE(WaitForRuns(static_cast<int>(step.ran.size())));
      WaitForTimers();
      WaitForQueue();
      EXPECT_EQ(Ran(), step.ran);
   }
}

TEST_F(ScheduledWorkTest, OneLargeAdvanceRunsEverythingThatBecameDue)
{
   for (int i = 0; i < 20; ++i) {
      // Delays are 10, 20 ... 200, so an advance of 200 makes all twenty due and leaves "later" at
      // 1000 pending.
      Schedule("item" + std::to_string(i), 10 * (i + 1));
   }
   Schedule("later", 1000);
   _clock->Advance(200);
   ASSERT_TRUE(WaitForRuns(20));
   WaitForTimers();
   WaitForQueue();
   EXPECT_EQ(Ran().size(), 20u);
   EXPECT_EQ(Ran().count("later"), 0u);
}

TEST_F(ScheduledWorkTest, CancelBeforeItIsDueReturnsTrueAndItNeverRuns)
{
   Ref<ScheduledItem> cancelled = Schedule("cancelled", 100);
   Schedule("kept", 100);
   EXPECT_TRUE(cancelled->Cancel());
   // Only the call that actually stops the item returns true; a repeated Cancel returns false.
   EXPECT_FALSE(cancelled->Cancel());

   _clock->Advance(100);
   ASSERT_TRUE(WaitForRuns(1));
   WaitForTimers();
   WaitForQueue();
   EXPECT_EQ(Ran(), (std::multiset<std::string>{"kept"}));
   EXPECT_FALSE(cancelled->Cancel());
}

TEST_F(ScheduledWorkTest, CancelAfterItRanReturnsFalse)
{
   Ref<ScheduledItem> item = Schedule("item", 10);
   _clock->Advance(10);
   ASSERT_TRUE(WaitForRuns(1));
   EXPECT_FALSE(item->Cancel());
   EXPECT_FALSE(item->Cancel());
}

TEST_F(ScheduledWorkTest, CancelWhileTheItemRunsReturnsFalse)
{
   auto running = std::make_shared<Event>();
   auto release = std::make_shared<Event>();
   auto finished = std::make_shared<Event>();
   Ref<ScheduledItem> item;
   GetThreadPool()->ScheduleWork(
      [=] {
         running->Set();
         release->Wait();
         finished->Set();
      },
      10, item);
   _items.push_back(item);
   _clock->Advance(10);
   ASSERT_TRUE(running->Wait());
   // The item is already running, so Cancel cannot stop it and returns false.
   EXPECT_FALSE(item->Cancel());
   release->Set();
   EXPECT_TRUE(finished->Wait());
}

// Items become due while this thread cancels them: for each one, Cancel returned true exactly
// when its work did not run.
TEST_F(ScheduledWorkTest, CancelRacingTheTimerAgreesWithWhatRan)
{
   constexpr int Items = 300;
   auto runs = std::make_shared<std::vector<std::atomic<int>>>(Items);
   auto done = std::make_shared<Counter>();
   std::vector<Ref<ScheduledItem>> items(Items);
   for (int i = 0; i < Items; ++i) {
      GetThreadPool()->ScheduleWork(
         [runs, done, i] {
            (*runs)[static_cast<size_t>(i)].fetch_add(1);
            done->Increment();
         },
         50, items[static_cast<size_t>(i)]);
      _items.push_back(items[static_cast<size_t>(i)]);
   }
   // All 300 become due at once while this thread cancels from the last to the first, so some
   // cancels win against the timer and some lose.
   _clock->Advance(50);
   std::vector<bool> cancelled(Items);
   int cancelledCount = 0;
   for (int i = Items - 1; i >= 0; --i) {
      cancelled[static_cast<size_t>(i)] = items[static_cast<size_t>(i)]->Cancel();
      cancelledCount += cancelled[static_cast<size_t>(i)] ? 1 : 0;
   }
   // Only the items whose Cancel returned false are expected to run.
   ASSERT_TRUE(done->WaitForAtLeast(Items - cancelledCount));
   WaitForTimers();
   WaitForQueue();
   WaitForQueue();
   EXPECT_EQ(done->Get(), Items - cancelledCount);
   for (int i = 0; i < Items; ++i) {
      // For each item, true from Cancel must mean 0 runs and false must mean exactly 1.
      EXPECT_EQ((*runs)[static_cast<size_t>(i)].load(), cancelled[static_cast<size_t>(i)] ? 0 : 1) << "item " << i;
      EXPECT_FALSE(items[static_cast<size_t>(i)]->Cancel());
   }
}

TEST_F(ScheduledWorkTest, ScheduledWorkRunsOnAPoolThread)
{
   auto onPool = std::make_shared<std::atomic<int>>(-1);
   auto done = std::make_shared<Event>();
   Ref<ScheduledItem> item;
   GetThreadPool()->ScheduleWork(
      [onPool, done] {
         onPool->store(GetThreadPool()->ThisThreadExists() ? 1 : 0);
         done->Set();
      },
      5, item);
   _items.push_back(item);
   _clock->Advance(5);
   ASSERT_TRUE(done->Wait());
   EXPECT_EQ(onPool->load(), 1);
}

TEST_F(ScheduledWorkTest, WorkCanScheduleMoreWork)
{
   auto second = std::make_shared<Event>();
   // The second handle lives in a shared_ptr so the first item can fill it on a pool thread; it is
   // added to _items only after firstRan is set.
   auto secondItem = std::make_shared<Ref<ScheduledItem>>();
   auto firstRan = std::make_shared<Event>();
   Ref<ScheduledItem> first;
   GetThreadPool()->ScheduleWork(
      [=] {
         GetThreadPool()->ScheduleWork([second] { second->Set(); }, 100, *secondItem);
         firstRan->Set();
      },
      100, first);
   _items.push_back(first);
   _clock->Advance(100);
   ASSERT_TRUE(firstRan->Wait());
   _items.push_back(*secondItem);
   WaitForTimers();
   // The second item was scheduled at time 100 with delay 100, so it is due at 200, not yet.
   EXPECT_FALSE(second->IsSet());
   _clock->Advance(100);
   EXPECT_TRUE(second->Wait());
}

// A schedule kept by the caller: an item due at a time the clock has already passed runs at once,
// and one due later runs when the clock reads its time, not a delay after the call.
TEST_F(ScheduledWorkTest, WorkScheduledForATimeRunsWhenTheClockReadsIt)
{
   const int64_t start = _clock->NowMicros();
   _clock->Advance(150);
   auto late = std::make_shared<Event>();
   auto due = std::make_shared<Event>();
   Ref<ScheduledItem> lateItem;
   Ref<ScheduledItem> dueItem;
   // start + 100 has already passed (the clock reads start + 150), so this item runs at once;
   // start + 200 needs 50 more microseconds.
   GetThreadPool()->ScheduleWorkAt([late] { late->Set(); }, start + 100, lateItem);
   GetThreadPool()->ScheduleWorkAt([due] { due->Set(); }, start + 200, dueItem);
   _items.push_back(lateItem);
   _items.push_back(dueItem);
   EXPECT_TRUE(late->Wait());
   WaitForTimers();
   EXPECT_FALSE(due->IsSet());
   _clock->Advance(50);
   EXPECT_TRUE(due->Wait());
}

} // namespace
