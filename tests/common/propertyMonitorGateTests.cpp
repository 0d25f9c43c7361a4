// Gates: callbacks wrapped for one gate name run one at a time, in arrival order, on the thread that
// found the gate idle.

#include "monitorTestAdapter.h"

#include <common/propertyMonitorGate.h>

#include <future>
#include <thread>

namespace {

using namespace MonitorTest;
using Dr::MakeGatedStatusFunctor;
using Dr::PropertyMonitor;

// Which object each call named, and on which thread.
class CallLog {
public:
   // Locked because gated calls in these tests come from more than one thread; it records the
   // object's id together with the calling thread.
   void Add(MoRef* object)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _calls.emplace_back(object->GetId(), std::this_thread::get_id());
   }
   // Returns a copy taken under the lock, so the test can read it while other calls may still be
   // adding.
   std::vector<std::pair<std::string, std::thread::id>> Calls()
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _calls;
   }

private:
   std::mutex _mutex;
   std::vector<std::pair<std::string, std::thread::id>> _calls;
};

// A fresh MoRef of type "pcTest.Vm"; only its id matters, since that is what CallLog records.
Ref<MoRef> Object(const char* id)
{
   return Ref<MoRef>(new MoRef("pcTest.Vm", id));
}

TEST(PropertyMonitorGateTest, ACallThatFindsTheGateBusyRunsAfterTheRunningOneOnItsThread)
{
   // entered tells the test that the first call is inside the gate; proceed keeps it there until
   // the other calls have been made.
   Latch entered;
   Latch proceed;
   CallLog calls;
   // first and second are wrapped separately but under the same name, "gate-order", so they share
   // one gate.
   PropertyMonitor::StatusFunctor first = MakeGatedStatusFunctor(
      [&](MoRef* object, DataArray*, bool) {
         calls.Add(object);
         entered.Open();
         proceed.Wait();
      },
      "gate-order");
   PropertyMonitor::StatusFunctor second =
      MakeGatedStatusFunctor([&](MoRef* object, DataArray*, bool) { calls.Add(object); }, "gate-order");
   std::thread::id firstThread;
   // The first call runs on its own thread so that the test thread can find the gate busy.
   std::thread running([&] {
      firstThread = std::this_thread::get_id();
      first(Object("a").Get(), nullptr, true);
   });
   entered.Wait();
   second(Object("b").Get(), nullptr, true); // queued: returns at once
   // A second queued call, so the test checks the order of two waiting calls and not just one.
   second(Object("c").Get(), nullptr, true);
   // Only "a" has run: neither call from the test thread ran on it.
   EXPECT_EQ(calls.Calls().size(), 1u);
   proceed.Open();
   running.join();
   const auto made = calls.Calls();
   ASSERT_EQ(made.size(), 3u);
   for (size_t i = 0; i < made.size(); ++i) {
      // The ids were "a", "b", "c" in call order, so 'a' + i checks the arrival order.
      EXPECT_EQ(made[i].first, std::string(1, static_cast<char>('a' + i)));
      EXPECT_EQ(made[i].second, firstThread) << "the draining thread makes every call";
   }
}

TEST(PropertyMonitorGateTest, GatesOfDifferentNamesDoNotWaitForEachOther)
{
   Latch proceed;
   PropertyMonitor::StatusFunctor blocked =
      MakeGatedStatusFunctor([&](MoRef*, DataArray*, bool) { proceed.Wait(); }, "gate-busy");
   std::atomic<bool> ran{false};
   PropertyMonitor::StatusFunctor other = MakeGatedStatusFunctor([&](MoRef*, DataArray*, bool) { ran = true; }, "gate-free");
   std::thread running([&] { blocked(Object("a").Get(), nullptr, true); });
   // Called on the test thread while blocked still runs; had the two names shared a gate, this
   // call would only have been queued and would return with ran still false.
   other(Object("b").Get(), nullptr, true);
   // Checked right after the call returns, with no waiting, so the body must have run inline.
   EXPECT_TRUE(ran);
   proceed.Open();
   running.join();
}

TEST(PropertyMonitorGateTest, FunctorsOfOneNameShareOneGateThatGoesWithTheLastOfThem)
{
   // Starting at zero shows that no earlier test left a wrapping of this name alive.
   EXPECT_EQ(Dr::GetPropertyMonitorGateUseCount("gate-shared"), 0u);
   auto nothing = [](MoRef*, DataArray*, bool) {};
   PropertyMonitor::StatusFunctor one = MakeGatedStatusFunctor(nothing, "gate-shared");
   PropertyMonitor::StatusFunctor two = MakeGatedStatusFunctor(nothing, "gate-shared");
   // Each MakeGatedStatusFunctor call adds one use of the name's gate.
   EXPECT_EQ(Dr::GetPropertyMonitorGateUseCount("gate-shared"), 2u);
   {
      PropertyMonitor::StatusFunctor copy = one; // the same wrapping, not another
      EXPECT_EQ(Dr::GetPropertyMonitorGateUseCount("gate-shared"), 2u);
   }
   // Clearing a functor releases its wrapping; the count drops only when no copy of that wrapping
   // is left, and at zero the shared gate is gone.
   one = nullptr;
   EXPECT_EQ(Dr::GetPropertyMonitorGateUseCount("gate-shared"), 1u);
   two = nullptr;
   EXPECT_EQ(Dr::GetPropertyMonitorGateUseCount("gate-shared"), 0u);
}

TEST(PropertyMonitorGateTest, AnExceptionFromAGatedCallbackIsLoggedAndTheNextQueuedCallRuns)
{
   // The capture is named for the gate, so the exception's log line can be read here.
   NamedLogCapture log("Gate 'gate-throw'");
   Latch entered;
   Latch proceed;
   CallLog calls;
   PropertyMonitor::StatusFunctor failing = MakeGatedStatusFunctor(
      [&](MoRef* object, DataArray*, bool) {
         calls.Add(object);
         entered.Open();
         proceed.Wait();
         // The throw comes after "b" has been queued, so a queued call is waiting behind the
         // failing one when it fails.
         throw std::runtime_error("gated failure");
      },
      "gate-throw");
   PropertyMonitor::StatusFunctor next =
      MakeGatedStatusFunctor([&](MoRef* object, DataArray*, bool) { calls.Add(object); }, "gate-throw");
   std::thread running([&] { failing(Object("a").Get(), nullptr, true); });
   entered.Wait();
   next(Object("b").Get(), nullptr, true);
   proceed.Open();
   running.join();
   // Both calls ran: the exception did not drop the queued "b", which then ran as the second call.
   ASSERT_EQ(calls.Calls().size(), 2u);
   EXPECT_EQ(calls.Calls()[1].first, "b");
   EXPECT_TRUE(log.Writer().Contains("Ignored exception from PropertyMonitor callback: gated failure", 4));
}

TEST(PropertyMonitorGateTest, CallsThroughOneGateFromManyThreadsNeverOverlap)
{
   // running counts calls inside body at once, most keeps the highest value seen, and made counts
   // finished calls.
   std::atomic<int> running{0};
   std::atomic<int> most{0};
   std::atomic<int> made{0};
   auto body = [&](MoRef*, DataArray*, bool) {
      const int now = ++running;
      most = std::max(most.load(), now);
      // Yielding while inside widens the window in which an overlapping call could enter and raise
      // running to 2.
      std::this_thread::yield();
      --running;
      ++made;
   };
   std::vector<PropertyMonitor::StatusFunctor> functors;
   for (int i = 0; i < 4; ++i) {
      // Four separate wrappings of one name, one per thread, so the threads contend on the shared
      // gate rather than on a single functor object.
      functors.push_back(MakeGatedStatusFunctor(body, "gate-many"));
   }
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
         for (int n = 0; n < 200; ++n) {
            // 4 threads × 200 calls each gives the 800 checked below.
            functors[i](Object("x").Get(), nullptr, true);
         }
      });
   }
   for (std::thread& thread : threads) {
      thread.join();
   }
   EXPECT_TRUE(Eventually([&] { return made == 800; }));
   // A most of 1 means no two calls of body ever overlapped.
   EXPECT_EQ(most, 1);
}

} // namespace
