/*
 * Tests Dr::FunctorScheduler. It queues two kinds of functor, Basalt functors (Work) and std-style
 * functions (Function), and runs them on the Basalt thread pool in the order queued, no more than
 * a given limit at a time. Each worker that finds the queue empty calls the drained callback, so a
 * limit of N can give N "drained" entries. Journal keeps events in order and lets the test wait
 * for them, and Latch holds a functor until the test opens it. Further tests cover flushing,
 * exceptions, the caller's session and mutex, and lifetime.
 */
#include <support/journal.h>
#include "testSession.h"

#include <support/logCapture.h>

#include <common/functorScheduler.h>

#include <basalt/lock.h>
#include <basalt/threadPool.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using Dr::FunctorScheduler;
using ::testing::ElementsAre;
using Work = Basalt::Functor<void()>;
using Function = FunctorScheduler::Function;
using TestSupport::Journal;
using TestSupport::Latch;

// Empty on a pool thread. Anywhere else it adds a suffix that spoils the expected entry, so the
// order test also checks where each functor runs.
std::string Where()
{
   return Basalt::System::GetThreadPool()->ThisThreadExists() ? "" : " off the pool";
}

// A lockable object that is also reference-counted, so a Ref can own it and the scheduler can be
// handed it.
class SharedMutex : public Basalt::System::LockableObjectImpl, public Basalt::ObjectImpl {};

class FunctorSchedulerTest : public ::testing::Test {
protected:
   Function Drained()
   {
      // Recorded by every worker that finds the queue empty.
      return [this] { _journal.Add("drained"); };
   }

   Journal _journal;
};

TEST_F(FunctorSchedulerTest, FunctorsRunInOrderOneAfterAnotherOnPoolThreads)
{
   // Limit 1. Functor 1 blocks on its latch, so 2 and 3 are queued while it runs, and mixing Work
   // with Function shows both kinds share one queue.
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(1, Drained()));
   Latch first;
   scheduler->ScheduleFunctor(Work([&] {
      _journal.Add("1 start" + Where());
      first.Wait();
      _journal.Add("1 end");
   }));
   scheduler->ScheduleFunctor(Function([&] {
      _journal.Add("2 start" + Where());
      _journal.Add("2 end");
   }));
   scheduler->ScheduleFunctor(Work([&] {
      _journal.Add("3 start" + Where());
      _journal.Add("3 end");
   }));
   // Opening the latch lets functor 1 end; 2 and 3 start only after it.
   first.Open();

   ASSERT_TRUE(_journal.WaitFor("drained"));
   EXPECT_THAT(_journal.Events(),
               ElementsAre("1 start", "1 end", "2 start", "2 end", "3 start", "3 end", "drained"));
}

TEST_F(FunctorSchedulerTest, DefaultSchedulerIsASerialQueue)
{
   // Default construction, with no limit and no drained callback, so the order is checked through
   // the journal alone.
   Ref<FunctorScheduler> scheduler(new FunctorScheduler);
   constexpr int Count = 200;
   std::atomic<int> running{0};
   std::atomic<int> overlaps{0};
   for (int i = 0; i < Count; ++i) {
      scheduler->ScheduleFunctor(Work([&, i] {
         // running counts the functors inside this body; any value other than 1 after the
         // increment means two overlapped. The yield widens that window.
         if (++running != 1) {
            ++overlaps;
         }
         std::this_thread::yield();
         --running;
         _journal.Add(std::to_string(i));
      }));
   }
   // Waits for Count entries, which must be 0 to 199 in order.
   const auto events = _journal.WaitForEvents(Count);
   ASSERT_EQ(size_t(Count), events.size());
   for (int i = 0; i < Count; ++i) {
      EXPECT_EQ(std::to_string(i), events[i]);
   }
   EXPECT_EQ(0, overlaps.load());
}

class FunctorSchedulerLimit : public FunctorSchedulerTest, public ::testing::WithParamInterface<int> {};

// Every functor waits for its own latch, so the test decides when a worker becomes free; each
// freed worker must take the next waiting functor, and no more than the limit may ever run.
TEST_P(FunctorSchedulerLimit, RunsAtMostTheLimitAtOnceAndStartsInOrder)
{
   const int limit = GetParam();
   // Four more functors than the limit, so four must wait for a worker to be freed.
   const int count = limit + 4;
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(limit, Drained()));
   std::vector<Latch> latches(count);
   std::atomic<int> running{0};
   std::atomic<int> mostRunning{0};
   for (int i = 0; i < count; ++i) {
      scheduler->ScheduleFunctor(Work([&, i] {
         const int now = ++running;
         // Raises mostRunning to now if now is larger. A failed compare_exchange_weak reloads
         // seen, and the loop ends once the store works or another thread has stored a value at
         // least as large.
         for (int seen = mostRunning; now > seen && !mostRunning.compare_exchange_weak(seen, now);) {
         }
         _journal.Add(std::to_string(i));
         latches[i].Wait();
         --running;
      }));
   }

   // The first `limit` functors may start in any order among themselves, so only their presence is
   // checked.
   auto started = _journal.WaitForEvents(limit);
   ASSERT_EQ(size_t(limit), started.size());
   for (int i = 0; i < limit; ++i) {
      EXPECT_NE(started.end(), std::find(started.begin(), started.end(), std::to_string(i))) << i;
   }
   // Example with limit 2 and count 6: opening latch 0 frees a worker, which must start functor 2
   // and bring the journal to 3 entries. Latch 1 starts 3, and so on, while latches 4 and 5 start
   // nothing new.
   for (int i = 0; i < count; ++i) {
      latches[i].Open();
      if (i + limit < count) {
         started = _journal.WaitForEvents(limit + i + 1);
         ASSERT_EQ(size_t(limit + i + 1), started.size());
         EXPECT_EQ(std::to_string(i + limit), started.back());
      }
   }
   // Each of the limit workers records drained once, so the journal ends with count + limit
   // entries.
   ASSERT_TRUE(_journal.WaitForCount("drained", limit));
   // The limit was both reached and never passed.
   EXPECT_EQ(limit, mostRunning.load());
   EXPECT_EQ(size_t(count + limit), _journal.Events().size());
}

INSTANTIATE_TEST_SUITE_P(Limits, FunctorSchedulerLimit, ::testing::Values(1, 2, 3));

TEST_F(FunctorSchedulerTest, FunctorScheduledFromARunningFunctorRunsNextOnTheSameWorker)
{
   // The inner functor is queued while the outer one holds the only worker.
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(1, Drained()));
   std::thread::id outerThread;
   std::thread::id innerThread;
   scheduler->ScheduleFunctor(Work([&] {
      _journal.Add("outer start");
      outerThread = std::this_thread::get_id();
      scheduler->ScheduleFunctor(Work([&] {
         innerThread = std::this_thread::get_id();
         _journal.Add("inner");
      }));
      _journal.Add("outer end");
   }));

   ASSERT_TRUE(_journal.WaitFor("drained"));
   // The inner functor waits until the outer one returns, then runs on the same thread.
   EXPECT_THAT(_journal.Events(), ElementsAre("outer start", "outer end", "inner", "drained"));
   EXPECT_EQ(outerThread, innerThread);
}

TEST_F(FunctorSchedulerTest, FlushDropsWaitingFunctorsWhileTheRunningOneCompletes)
{
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(1, Drained()));
   Latch running;
   Latch release;
   // captured is copied into functors 2 and 3. After the reset only those copies hold it, so watch
   // expires exactly when they are destroyed.
   auto captured = std::make_shared<int>(0);
   const std::weak_ptr<int> watch = captured;
   scheduler->ScheduleFunctor(Work([&] {
      _journal.Add("1 start");
      running.Open();
      release.Wait();
      _journal.Add("1 end");
   }));
   scheduler->ScheduleFunctor(Function([this, captured] { _journal.Add("2"); }));
   scheduler->ScheduleFunctor(Work([this, captured] { _journal.Add("3"); }));
   captured.reset();
   ASSERT_TRUE(running.Wait());

   // Flushing while functor 1 is blocked drops 2 and 3 and destroys them during the call. Functor
   // 1 still finishes, and drained comes once.
   scheduler->FlushFunctorQueue();
   EXPECT_TRUE(watch.expired()) << "dropped functors are released at once";
   release.Open();
   ASSERT_TRUE(_journal.WaitFor("drained"));
   EXPECT_THAT(_journal.Events(), ElementsAre("1 start", "1 end", "drained"));

   // After a flush the scheduler still takes new work, and drained comes again.
   scheduler->ScheduleFunctor(Work([this] { _journal.Add("4"); }));
   ASSERT_TRUE(_journal.WaitForCount("drained", 2));
   EXPECT_THAT(_journal.Events(), ElementsAre("1 start", "1 end", "drained", "4", "drained"));
}

TEST_F(FunctorSchedulerTest, FlushOfAnIdleSchedulerChangesNothing)
{
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(1, Drained()));
   // Flushing an empty, idle scheduler leaves later work untouched.
   scheduler->FlushFunctorQueue();
   scheduler->ScheduleFunctor(Work([this] { _journal.Add("1"); }));
   ASSERT_TRUE(_journal.WaitFor("drained"));
   EXPECT_THAT(_journal.Events(), ElementsAre("1", "drained"));
}

TEST_F(FunctorSchedulerTest, ThrowingFunctorsAreReportedAndTheQueueGoesOn)
{
   // The holder Ref owns the writer, and the raw pointer is what AddWriter and RemoveWriter take.
   TestSupport::MemoryWriter* writer = new TestSupport::MemoryWriter;
   Ref<TestSupport::MemoryWriter> holder(writer);
   Basalt::Service::GetDefaultLogger()->AddWriter(writer);
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(1, Drained()));
   Latch start;
   // The blocking functor holds the worker, so all three after it are queued before any of them
   // runs.
   scheduler->ScheduleFunctor(Work([&] { start.Wait(); }));
   scheduler->ScheduleFunctor(Work([] { throw std::runtime_error("first went wrong"); }));
   scheduler->ScheduleFunctor(Function([] { throw std::runtime_error("second went wrong"); }));
   scheduler->ScheduleFunctor(Work([this] { _journal.Add("after"); }));
   start.Open();

   ASSERT_TRUE(_journal.WaitFor("drained"));
   EXPECT_THAT(_journal.Events(), ElementsAre("after", "drained"));
   // Both kinds of functor are reported, each with the "Unhandled exception in work item: " prefix
   // before its message.
   EXPECT_TRUE(writer->WaitFor("Unhandled exception in work item: first went wrong"));
   EXPECT_TRUE(writer->WaitFor("Unhandled exception in work item: second went wrong"));
   Basalt::Service::GetDefaultLogger()->RemoveWriter(writer);

   // After the exceptions the worker goes on taking new work.
   scheduler->ScheduleFunctor(Work([this] { _journal.Add("later"); }));
   ASSERT_TRUE(_journal.WaitForCount("drained", 2));
   EXPECT_THAT(_journal.Events(), ElementsAre("after", "drained", "later", "drained"));
}

TEST_F(FunctorSchedulerTest, FunctorsRunUnderTheSessionOfTheSchedulingThread)
{
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(1, Drained()));
   Orrery::Session* basaltSeen = nullptr;
   Orrery::Session* boostSeen = nullptr;
   // A non-null marker, so that nullptr afterwards shows the functor ran and saw no session.
   Orrery::Session* withoutSession = reinterpret_cast<Orrery::Session*>(1);
   Latch start;
   scheduler->ScheduleFunctor(Work([&] { start.Wait(); }));
   // The session becomes current only after the first functor was queued, so the next two are
   // queued under it.
   TestSupport::ScopedSession session;
   scheduler->ScheduleFunctor(Work([&] { basaltSeen = TestSupport::ScopedSession::Current(); }));
   scheduler->ScheduleFunctor(Function([&] { boostSeen = TestSupport::ScopedSession::Current(); }));
   // Clearing the activation means the fourth functor is queued with no session.
   Orrery::SetCurrentActivation(nullptr);
   scheduler->ScheduleFunctor(Work([&] { withoutSession = TestSupport::ScopedSession::Current(); }));
   start.Open();

   ASSERT_TRUE(_journal.WaitFor("drained"));
   EXPECT_EQ(session.Get(), basaltSeen);
   EXPECT_EQ(session.Get(), boostSeen);
   EXPECT_EQ(nullptr, withoutSession) << "a pool thread must not keep the session of an earlier functor";
}

TEST_F(FunctorSchedulerTest, CallersMutexIsFreeWhileFunctorsAndTheDrainedCallbackRun)
{
   Ref<SharedMutex> mutex(new SharedMutex);
   // The journal entry comes last: the test may end as soon as it is in.
   auto takeMutex = [this, mutex](const std::string& who) {
      const bool heldAlready = mutex->IsLocked();
      if (!heldAlready) {
         mutex->Lock();
         mutex->Unlock();
      }
      _journal.Add(who + (heldAlready ? " under the lock" : ""));
   };
   // This constructor takes the caller's mutex, which the scheduler locks itself (see the death
   // test below).
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(mutex.Get(), 1, [&] { takeMutex("drained"); }));
   scheduler->ScheduleFunctor(Work([&] { takeMutex("functor"); }));

   ASSERT_TRUE(_journal.WaitFor("drained"));
   EXPECT_THAT(_journal.Events(), ElementsAre("functor", "drained"));
}

TEST_F(FunctorSchedulerTest, WorkersKeepTheSchedulerAliveUntilTheyStop)
{
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(1, Drained()));
   Latch release;
   scheduler->ScheduleFunctor(Work([&] { release.Wait(); }));
   scheduler->ScheduleFunctor(Work([this] { _journal.Add("queued one"); }));
   // The test's only reference is dropped while a functor blocks. The queued functor still runs
   // and drained still comes.
   scheduler.Reset();
   release.Open();
   ASSERT_TRUE(_journal.WaitFor("drained"));
   EXPECT_THAT(_journal.Events(), ElementsAre("queued one", "drained"));
}

TEST(FunctorSchedulerDeathTest, ProgrammingErrorsEndTheProcess)
{
   Ref<FunctorScheduler> scheduler(new FunctorScheduler);
   // Each programming error ends in an assertion naming the scheduler's source: an empty Function,
   // a null Work, a limit of 0, and a null mutex.
   EXPECT_DEATH(scheduler->ScheduleFunctor(Function()), "!functor.empty\\(\\).*src/common/functorScheduler");
   EXPECT_DEATH(scheduler->ScheduleFunctor(Work()), "!IsNull\\(\\).*src/common/functorScheduler");
   EXPECT_DEATH(FunctorScheduler(0, Function()), "concurrencyLimit >= 1.*src/common/functorScheduler");
   EXPECT_DEATH(FunctorScheduler(nullptr, 1, Function()), "mutex != 0.*src/common/functorScheduler");
}

// The owner-aware mutex refuses a second lock by one thread, which shows the scheduler locks the
// very mutex it was given.
TEST(FunctorSchedulerDeathTest, SchedulerLocksTheCallersMutex)
{
   Ref<SharedMutex> mutex(new SharedMutex);
   Ref<FunctorScheduler> scheduler(new FunctorScheduler(mutex.Get(), 1, Function()));
   // The test thread holds the mutex, so scheduling or flushing from that same thread locks it a
   // second time, which the owner-aware mutex asserts on.
   mutex->Lock();
   EXPECT_DEATH(scheduler->ScheduleFunctor(Work([] {})), "!IsLocked\\(\\).*src/basalt/lock");
   EXPECT_DEATH(scheduler->FlushFunctorQueue(), "!IsLocked\\(\\).*src/basalt/lock");
   // The deaths happened in child processes, so the parent still holds the lock and releases it
   // here.
   mutex->Unlock();
}

} // namespace
