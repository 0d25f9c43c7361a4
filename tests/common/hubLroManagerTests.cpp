/*
 * Tests HubLroManager, which hands out numbered tokens for a limited number of Hub LRO slots and
 * reads that limit from Recovery.maxSimultaneousHubLROs. Each test installs a fresh configuration
 * file and hooks a memory writer to the "HubLroManager" logger at level 6. It also installs a
 * scoped manual clock, so timed waits end only when the test advances that clock. The tests cover
 * reading the limit, token numbering, blocking and timed acquires, RunHubLroTasks keeping tasks
 * within the limit, the single process-wide instance, and the aborts on releasing what is not
 * held, including those of SemaphoreSet.
 */
#include "testTask.h"

#include <support/logCapture.h>
#include <support/tempDir.h>

#include <common/config.h>
#include <common/hubLroManager.h>

#include <basalt/application.h>
#include <basalt/clock.h>
#include <basalt/config.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;
using Dr::HubLroManager;
using TestSupport::TestTask;

// A fresh configuration with the given maximum (or none), a capture of the manager's log lines
// and a manual clock for the timed waits.
class HubLroManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Each test starts from an empty configuration file in its own temporary directory.
      Basalt::Service::GetApp()->SetConfig(Ref<Basalt::Service::Config>(new Basalt::Service::Config(_dir.File("c.xml"))).Get());
      Ref<Basalt::Service::Logger> managerLogger;
      Basalt::Service::GetApp()->GetLogManager()->GetLogger("HubLroManager", managerLogger);
      // Level 6 lets the acquire, release and failure lines reach the writer.
      managerLogger->SetLevel(6);
      managerLogger->AddWriter(_writer.Get());
      _managerLogger = managerLogger;
   }
   void TearDown() override
   {
      // The writer is detached before the configuration is dropped, so lines from later tests
      // never land in this capture.
      _managerLogger->RemoveWriter(_writer.Get());
      Basalt::Service::GetApp()->SetConfig(nullptr);
   }

   Ref<HubLroManager> MakeManager(int64_t maximum)
   {
      // The maximum is written before the manager is built, since creation already logs the
      // maximum it will use.
      Dr::Config::SetLong(maximum, "Recovery.maxSimultaneousHubLROs");
      return Ref<HubLroManager>(new HubLroManager);
   }

   // Advances the manual clock in small steps until a line containing text is logged.
   bool AdvanceUntilLogged(const std::string& text)
   {
      // At most 5000 steps of 10 clock units; the zero-second wait only checks, and the yield
      // gives the waiting thread a chance to run after each step.
      for (int i = 0; i < 5000; ++i) {
         if (_writer->WaitForContaining(text, std::chrono::seconds(0))) {
            return true;
         }
         _clock->Advance(10);
         std::this_thread::yield();
      }
      return false;
   }

   TestSupport::TempDir _dir;
   Ref<TestSupport::MemoryWriter> _writer{new TestSupport::MemoryWriter};
   Ref<Basalt::Service::Logger> _managerLogger;
   TestSupport::LogCapture _taskLog;
   Basalt::System::ScopedManualClock _clock;
};

TEST_F(HubLroManagerTest, MaximumComesFromTheConfigurationWithTwentyForUnusableValues)
{
   // Values from 0 and below, and from 4294967296 up, fall back to 20 with a warning; the
   // non-numeric "many" falls back to 20 without one.
   struct Case {
      const char* text;
      int64_t maximum;
      bool warned;
   } cases[] = {{"0", 20, true},           {"-4", 20, true},         {"3", 3, false},
                {"many", 20, false},       {"1", 1, false},          {"4294967295", 4294967295, false},
                {"4294967296", 20, true},  {"9223372036854775807", 20, true}};
   // With nothing configured, the limit is 20.
   EXPECT_EQ(20, HubLroManager::GetMaxSimultaneousHubLROs());
   for (const Case& c : cases) {
      Dr::Config::SetString(c.text, "Recovery.maxSimultaneousHubLROs");
      _writer->Clear();
      EXPECT_EQ(c.maximum, HubLroManager::GetMaxSimultaneousHubLROs()) << c.text;
      // The warning names the setting, the rejected text and the range, at level 4.
      EXPECT_EQ(c.warned, _writer->Contains(std::string("Recovery.maxSimultaneousHubLROs ") + c.text +
                                               " is out of range (1 to 4294967295); using 20",
                                            4))
         << c.text;
   }
}

TEST_F(HubLroManagerTest, MaximumBeyondThirtyTwoBitsMakesAManagerOfTheDefaultSize)
{
   // 1 << 32 is 4294967296, one past the range, so the manager gets 20 slots: tokens 1 to 20, then
   // INVALID_TOKEN.
   Ref<HubLroManager> manager = MakeManager(int64_t{1} << 32);
   EXPECT_TRUE(_writer->Contains("Maximum LROs on Hub is 20", 5));
   for (uint32_t i = 1; i <= 20; ++i) {
      EXPECT_EQ(i, manager->TryAcquireHubSemaphore());
   }
   EXPECT_EQ(HubLroManager::INVALID_TOKEN, manager->TryAcquireHubSemaphore());
}

// A manual clock whose first wait on the thread that made it stands for a waiter that sleeps
// through a release and wakes at its deadline: the slot is given back, and the clock passes the
// deadline, before the wait ends. Other threads (the pool's timers) wait as on any manual clock.
class ReleaseThenDeadlineClock : public Basalt::System::ManualClock {
public:
   // release is run inside the first wait made on the constructing thread; the manual clock does
   // all other waiting.
   explicit ReleaseThenDeadlineClock(std::function<void()> release) : _release(std::move(release)) {}

   void WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadlineMicros) override
   {
      // Only the thread that built the clock takes the special path.
      if (std::this_thread::get_id() != _waiter) {
         ManualClock::WaitUntil(cv, lock, deadlineMicros);
         return;
      }
      // exchange empties _release, so the release runs only once; later waits on this thread are
      // plain manual waits.
      if (const std::function<void()> release = std::exchange(_release, nullptr)) {
         // release runs with the lock dropped, as a real wait would leave it, and the lock is held
         // again on return, as WaitUntil's caller expects.
         lock.unlock();
         release();
         lock.lock();
         // Advancing exactly to the deadline makes the wait end with its timeout reached and the
         // slot already free.
         Advance(deadlineMicros - NowMicros());
         return;
      }
      ManualClock::WaitUntil(cv, lock, deadlineMicros);
   }

private:
   const std::thread::id _waiter = std::this_thread::get_id();
   std::function<void()> _release; // on the waiter's thread only
};

TEST_F(HubLroManagerTest, TimedWaiterWakingAtItsDeadlineTakesASlotFreedMeanwhile)
{
   Ref<HubLroManager> manager = MakeManager(1);
   const uint32_t held = manager->TryAcquireHubSemaphore();
   Ref<ReleaseThenDeadlineClock> clock(new ReleaseThenDeadlineClock([&] { manager->ReleaseHubSemaphore(held); }));
   Basalt::System::SetClock(clock.Get());
   // Blocks inside the clock above; the token must be valid even though the deadline has passed by
   // the time the wait ends.
   const uint32_t token = manager->AcquireHubSemaphore(1000);
   // The test's manual clock is put back before anything else uses the clock.
   Basalt::System::SetClock(&*_clock);
   EXPECT_NE(HubLroManager::INVALID_TOKEN, token);
   EXPECT_TRUE(_writer->Contains("Released Hub LRO semaphore, token = '1'", 6));
}

TEST_F(HubLroManagerTest, CreationLogsTheMaximum)
{
   MakeManager(3);
   EXPECT_TRUE(_writer->Contains("HubLroManager Created", 5));
   EXPECT_TRUE(_writer->Contains("Maximum LROs on Hub is 3", 5));
}

TEST_F(HubLroManagerTest, TokensCountUpAndAFullSetRefusesAtOnce)
{
   Ref<HubLroManager> manager = MakeManager(2);
   EXPECT_EQ(1u, manager->TryAcquireHubSemaphore());
   // A zero timeout still returns at once while a slot is free. Tokens keep counting: after token
   // 1 is released, the next token is 3, not 1.
   EXPECT_EQ(2u, manager->AcquireHubSemaphore(0));
   EXPECT_EQ(HubLroManager::INVALID_TOKEN, manager->TryAcquireHubSemaphore());
   EXPECT_TRUE(_writer->Contains("Failed to acquire Hub LRO semaphore", 6));
   manager->ReleaseHubSemaphore(1);
   EXPECT_TRUE(_writer->Contains("Released Hub LRO semaphore, token = '1'", 6));
   EXPECT_EQ(3u, manager->TryAcquireHubSemaphore());
   EXPECT_TRUE(_writer->Contains("Acquired Hub LRO semaphore, token = '3'", 6));
}

TEST_F(HubLroManagerTest, TimedAcquireFailsOnlyAfterTheClockPassesTheTimeout)
{
   Ref<HubLroManager> manager = MakeManager(1);
   const uint32_t held = manager->TryAcquireHubSemaphore();
   auto waiting = std::async(std::launch::async, [&] { return manager->AcquireHubSemaphore(1000); });
   // Still blocked after 20 ms of real time, since only the manual clock decides the timeout.
   EXPECT_EQ(std::future_status::timeout, waiting.wait_for(std::chrono::milliseconds(20)));
   ASSERT_TRUE(AdvanceUntilLogged("Failed to acquire Hub LRO semaphore"));
   EXPECT_EQ(HubLroManager::INVALID_TOKEN, waiting.get());
   manager->ReleaseHubSemaphore(held);
}

TEST_F(HubLroManagerTest, AReleaseWakesAWaiter)
{
   Ref<HubLroManager> manager = MakeManager(1);
   const uint32_t held = manager->TryAcquireHubSemaphore();
   auto unlimited = std::async(std::launch::async, [&] { return manager->AcquireHubSemaphore(0); });
   // Two waiters, one without a limit and one with a large one, race for the single slot.
   auto limited = std::async(std::launch::async, [&] { return manager->AcquireHubSemaphore(60'000'000); });
   manager->ReleaseHubSemaphore(held);
   // One of the two gets the slot; the other gets it when that one is released.
   std::future<uint32_t>* first = nullptr;
   // Polls both futures until one holds a token; which one wins is not fixed.
   while (first == nullptr) {
      for (auto* f : {&unlimited, &limited}) {
         if (f->wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
            first = f;
            break;
         }
      }
   }
   const uint32_t token = first->get();
   EXPECT_NE(HubLroManager::INVALID_TOKEN, token);
   manager->ReleaseHubSemaphore(token);
   std::future<uint32_t>& second = first == &unlimited ? limited : unlimited;
   const uint32_t other = second.get();
   EXPECT_NE(HubLroManager::INVALID_TOKEN, other);
   manager->ReleaseHubSemaphore(other);
}

// Tasks whose work waits until the test lets it finish.
class GatedTasks {
public:
   // Each task signals started, then blocks on its gate until Finish opens it, and then reports
   // success.
   GatedTasks(Basalt::Service::Logger* logger, size_t count)
   {
      for (size_t i = 0; i < count; ++i) {
         auto gate = std::make_shared<std::promise<void>>();
         auto started = std::make_shared<std::promise<void>>();
         _finish.push_back(gate);
         _started.push_back(started->get_future().share());
         auto finished = gate->get_future().share();
         _tasks.emplace_back(new TestTask(logger, false, [started, finished](TestTask&) {
            started->set_value();
            finished.wait();
            return true;
         }));
      }
   }
   ~GatedTasks()
   {
      // Opens every gate still closed so that no task thread stays blocked after the test.
      for (size_t i = 0; i < _finish.size(); ++i) {
         Finish(i);
      }
   }

   std::vector<Ref<Dr::SimpleTask>> Tasks() const { return {_tasks.begin(), _tasks.end()}; }
   bool HasStarted(size_t i, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) const
   {
      return _started[i].wait_for(wait) == std::future_status::ready;
   }
   void Finish(size_t i)
   {
      // _finished keeps a promise from being set twice, which would throw.
      if (!_finished.count(i)) {
         _finished.insert(i);
         _finish[i]->set_value();
      }
   }
   TestTask* Task(size_t i) const { return _tasks[i].Get(); }

private:
   std::vector<Ref<TestTask>> _tasks;
   std::vector<std::shared_ptr<std::promise<void>>> _finish;
   std::vector<std::shared_future<void>> _started;
   std::set<size_t> _finished;
};

TEST_F(HubLroManagerTest, ThirdTaskStartsOnlyWhenOneOfTheFirstTwoEnds)
{
   Ref<HubLroManager> manager = MakeManager(2);
   GatedTasks gated(_taskLog.Logger(), 3);
   // Three tasks with two slots and a timeout of 0; it runs on its own thread because the call
   // blocks.
   auto running = std::async(std::launch::async, [&] { manager->RunHubLroTasks(gated.Tasks(), 0); });
   ASSERT_TRUE(gated.HasStarted(0, std::chrono::seconds(20)));
   ASSERT_TRUE(gated.HasStarted(1, std::chrono::seconds(20)));
   EXPECT_FALSE(gated.HasStarted(2, std::chrono::milliseconds(50)));
   // The third task stays queued while both slots are held.
   EXPECT_EQ(TaskInfo::queued, gated.Task(2)->GetState());

   gated.Finish(1);
   ASSERT_TRUE(gated.HasStarted(2, std::chrono::seconds(20)));
   // The call has returned while tasks 0 and 2 still wait at their gates; their slots are released
   // only when those gates open below.
   running.get();
   gated.Finish(0);
   gated.Finish(2);
   // Every slot is given back before the test ends: a late release would be logged into the next
   // test's capture.
   EXPECT_TRUE(_writer->WaitForContaining("Released Hub LRO semaphore, token = '1'"));
   EXPECT_TRUE(_writer->WaitForContaining("Released Hub LRO semaphore, token = '3'"));
}

TEST_F(HubLroManagerTest, OverrunTaskGivesItsSlotUpOnceAndEndsWithoutASecondRelease)
{
   Ref<HubLroManager> manager = MakeManager(1);
   GatedTasks gated(_taskLog.Logger(), 2);
   // Each task gets a timeout of 1, so advancing the clock makes task 0 overrun while it is still
   // blocked.
   auto running = std::async(std::launch::async, [&] { manager->RunHubLroTasks(gated.Tasks(), 1); });
   ASSERT_TRUE(gated.HasStarted(0, std::chrono::seconds(20)));
   // The timeout frees task 0's slot, so task 1 can start with token 2.
   ASSERT_TRUE(AdvanceUntilLogged("timed out"));
   const std::string firstTask = "Task 'cairn.Task:" + gated.Task(0)->_GetRef()->GetId() + "' timed out";
   EXPECT_TRUE(_writer->Contains(firstTask, 6));
   ASSERT_TRUE(gated.HasStarted(1, std::chrono::seconds(20)));
   running.get();

   gated.Finish(0);
   gated.Finish(1);
   ASSERT_TRUE(_writer->WaitForContaining("Released Hub LRO semaphore, token = '2'"));
   // Token 1 is released once, at the timeout; task 0 finishing later does not release it again.
   EXPECT_EQ(1u, _writer->Count("Released Hub LRO semaphore, token = '1'"));
   // The next token continues the count after the two already handed out.
   EXPECT_EQ(HubLroManager::INVALID_TOKEN + 3, manager->TryAcquireHubSemaphore());
}

TEST_F(HubLroManagerTest, TheProcessManagerIsMadeOnce)
{
   std::vector<std::future<HubLroManager*>> callers;
   for (int i = 0; i < 4; ++i) {
      // Four threads race on first use; all must get the same pointer.
      callers.push_back(std::async(std::launch::async, [] { return HubLroManager::GetInstance(); }));
   }
   HubLroManager* first = callers[0].get();
   for (size_t i = 1; i < callers.size(); ++i) {
      EXPECT_EQ(first, callers[i].get());
   }
}

using HubLroManagerDeathTest = HubLroManagerTest;

TEST_F(HubLroManagerDeathTest, ReleasingWhatIsNotHeldEndsTheProcess)
{
   Ref<HubLroManager> manager = MakeManager(1);
   // The death patterns match the failed check's text and the source path it came from.
   EXPECT_DEATH(manager->ReleaseHubSemaphore(7), "it != _hubLroSemaphoreHolders.end\\(\\).*src/common/hubLroManager");
   // Each key of this SemaphoreSet starts with a count of 2; releasing a key never acquired
   // aborts.
   Dr::SemaphoreSet<int> set(2);
   EXPECT_DEATH(set.Release(0), "iter != this->_semaphores.end\\(\\).*public/common/semaphoreSet");
   ASSERT_TRUE(set.TryAcquire(0));
   set.Release(0);
   // After one acquire and one release the key is full again, so a further release aborts.
   EXPECT_DEATH(set.Release(0), "iter->second < this->_initValue");
   // A set must be built with a count above zero.
   EXPECT_DEATH(Dr::SemaphoreSet<int>(0), "initValue > 0");
}

} // namespace
