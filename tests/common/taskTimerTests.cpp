/*
 * Tests Dr::TaskTimer and the scoped TaskTimerWrapper. They raise the progress of running tasks in
 * steps until a set share has been given. A manual clock drives them, and the tests move it on by
 * hand. ProgressHistory records every progress value a task receives. Tick moves the clock, waits
 * for the expected values, then takes and releases the timer's lock so the tick that gave them is
 * over before the test checks anything. The tests cover step timing and capping, tasks that end
 * early, lock order, stopping and restarting, destruction, and the assertions in the constructor
 * and in Start and Stop.
 */
#include "testTask.h"

#include <support/logCapture.h>

#include <common/taskTimer.h>

#include <basalt/clock.h>
#include <orrery/faults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;
using Dr::TaskTimer;
using Dr::TaskTimerWrapper;
using TestSupport::LogCapture;
using TestSupport::TestTask;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Microseconds in one second. The manual clock is moved in microseconds.
constexpr int64_t Second = 1000000;

// Every progress value a task is given, starting with the one it stood at.
class ProgressHistory {
public:
   // The callback holds its own copy of the shared_ptr, so State stays alive as long as the task
   // keeps the callback, even after the history is gone.
   explicit ProgressHistory(Dr::SimpleTask* task) : _state(std::make_shared<State>())
   {
      task->AddProgressCallback([state = _state](Dr::SimpleTask*, int percent) {
         std::lock_guard<std::mutex> lock(state->mutex);
         state->values.push_back(percent);
         // Wakes any WaitForCount so it can test its count again.
         state->changed.notify_all();
      });
   }

   std::vector<int> Values() const
   {
      std::lock_guard<std::mutex> lock(_state->mutex);
      return _state->values;
   }

   // Waits until count values were given. The limit, in real time, only keeps a broken test from
   // hanging.
   bool WaitForCount(size_t count) const
   {
      std::unique_lock<std::mutex> lock(_state->mutex);
      // wait_for with a predicate returns false only if the count is still short when the limit
      // runs out.
      return _state->changed.wait_for(lock, std::chrono::seconds(20), [&] { return _state->values.size() >= count; });
   }

private:
   struct State {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<int> values;
   };
   std::shared_ptr<State> _state;
};

// A timer that says when its destruction begins: from then on no tick reaches it.
class WatchedTimer : public TaskTimer {
public:
   WatchedTimer(Dr::SimpleTask* task, uint32_t share, uint32_t timeoutSec, std::promise<void>& destroyed)
      : TaskTimer(task, share, timeoutSec), _destroyed(destroyed)
   {}
   // Fulfils the promise that DroppingARunningTimerStopsIt waits on. The promise is held by
   // reference, so it must outlive the timer.
   ~WatchedTimer() override { _destroyed.set_value(); }

private:
   std::promise<void>& _destroyed;
};

class TaskTimerTest : public ::testing::Test {
protected:
   // A task that stays running until the test ends it, standing at progress.
   Ref<TestTask> RunningTask(int progress = 0, const std::string& type = "T")
   {
      // The work returns false, so after Run the task stays running until the test sets its end
      // state.
      Ref<TestTask> task(new TestTask(_log.Logger(), true, [](TestTask&) { return false; }, type));
      // Progress is set before the timer is built, so the timer's range starts from this value.
      task->UpdateProgressPercent(progress);
      task->Run();
      return task;
   }

   // Moves the clock on by micros, waits until each history has count values, and then until the
   // tick that gave them has ended (it gives them under the timer's lock).
   void Tick(int64_t micros, TaskTimer* timer, const std::vector<const ProgressHistory*>& histories, size_t count)
   {
      _clock->Advance(micros);
      for (const ProgressHistory* history : histories) {
         ASSERT_TRUE(history->WaitForCount(count));
      }
      // Lock can only be taken once the tick holding it has returned, so later checks never see a
      // half-finished tick.
      timer->Lock();
      timer->Unlock();
   }

   // Ticks in these tests come only from Advance calls. After Stop, moving the clock adds no
   // values.
   Basalt::System::ScopedManualClock _clock;
   LogCapture _log;
};

struct TimingCase {
   const char* name;
   int start;
   uint32_t share;
   uint32_t timeoutSec;
   // Expected whole seconds between ticks.
   int64_t intervalSec;
   std::vector<int> progress; // after each tick
};

void PrintTo(const TimingCase& c, std::ostream* os)
{
   *os << c.name;
}

class TaskTimerTiming : public TaskTimerTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(TaskTimerTiming, SpreadsTheShareInEqualTicksAndStopsAtTheStepsEnd)
{
   const TimingCase& c = GetParam();
   Ref<TestTask> task = RunningTask(c.start);
   ProgressHistory history(task.Get());
   Ref<TaskTimer> timer(new TaskTimer(task.Get(), c.share, c.timeoutSec));
   timer->Start();
   std::vector<int> expected{c.start};
   for (int percent : c.progress) {
      // One microsecond short of the interval nothing is due yet.
      _clock->Advance(c.intervalSec * Second - 1);
      expected.push_back(percent);
      // The final microsecond makes the tick due.
      Tick(1, timer.Get(), {&history}, expected.size());
   }
   // Five more intervals must add nothing. The count is already reached, so this only gives any
   // extra tick a chance to show up in the check below.
   Tick(5 * c.intervalSec * Second, timer.Get(), {&history}, expected.size());
   EXPECT_THAT(history.Values(), ElementsAreArray(expected));
   // Progress ends exactly at start plus share, for example 20 + 10 = 30 in
   // StartsWhereTheTaskStands.
   EXPECT_EQ(c.start + static_cast<int>(c.share), task->GetProgress());
   timer->Stop();
}

// A share of 10 over 100 s ticks every 10 s and adds 1 each time. A share of 20 over 5 s adds 5
// each second. In LastIncrementIsCapped, 10 over 5 s adds 3, giving 3, 6 and 9, and the fourth
// tick is cut to 10. A share of 3 over 10 s ticks every 3 s, not every 3.33 s.
INSTANTIATE_TEST_SUITE_P(
   Steps, TaskTimerTiming,
   ::testing::Values(TimingCase{"TenOverAHundredSeconds", 0, 10, 100, 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                     TimingCase{"TwentyOverFiveSeconds", 0, 20, 5, 1, {5, 10, 15, 20}},
                     TimingCase{"FiftyOverAMinuteEndsAfterFiftySeconds", 0, 50, 60, 1,
                                {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
                                 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34,
                                 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50}},
                     TimingCase{"LastIncrementIsCapped", 0, 10, 5, 1, {3, 6, 9, 10}},
                     TimingCase{"IntervalIsTruncatedToWholeSeconds", 0, 3, 10, 3, {1, 2, 3}},
                     TimingCase{"WholeRangeOverSevenSeconds", 0, 100, 7, 1, {15, 30, 45, 60, 75, 90, 100}},
                     TimingCase{"StartsWhereTheTaskStands", 20, 10, 5, 1, {23, 26, 29, 30}},
                     TimingCase{"OneSecondGivesTheShareInOneTick", 40, 30, 1, 1, {70}},
                     TimingCase{"OneSecondForAOnePercentShare", 99, 1, 1, 1, {100}}),
   [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskTimerTest, TaskThatEndsEarlyIsLeftAloneWhileTheOthersGoOn)
{
   Ref<TestTask> backup = RunningTask(10, "Backup");
   Ref<TestTask> restore = RunningTask(10, "Restore");
   ProgressHistory backupHistory(backup.Get());
   ProgressHistory restoreHistory(restore.Get());
   // Both tasks must stand at the same progress; the death test checks that mixed starting values
   // end the process.
   Ref<TaskTimer> timer(new TaskTimer({backup, restore}, 20, 5));
   timer->Start();
   Tick(Second, timer.Get(), {&backupHistory, &restoreHistory}, 2);

   // Backup ends at 15 after one tick of +5. Restore alone goes on to 30, which is 10 + 20.
   backup->SetStateSuccess(nullptr);
   for (size_t count = 3; count <= 5; ++count) {
      Tick(Second, timer.Get(), {&restoreHistory}, count);
   }
   EXPECT_THAT(restoreHistory.Values(), ElementsAre(10, 15, 20, 25, 30));
   EXPECT_THAT(backupHistory.Values(), ElementsAre(10, 15));
   EXPECT_EQ(15, backup->GetProgress());
   timer->Stop();
}

TEST_F(TaskTimerTest, TimerWhoseTasksAllEndedStaysRunningUntilStopped)
{
   Ref<TestTask> task = RunningTask();
   ProgressHistory history(task.Get());
   Ref<TaskTimer> timer(new TaskTimer(task.Get(), 20, 5));
   timer->Start();
   Tick(Second, timer.Get(), {&history}, 2);
   task->SetStateError(Ref<Orrery::MethodFault>(new Orrery::Fault::SystemError).Get());
   for (int i = 0; i < 4; ++i) {
      // The count stays 2, so each Tick only moves the clock and syncs on the lock. Any value
      // given to the ended task would show up in the final check.
      Tick(Second, timer.Get(), {&history}, 2);
   }
   EXPECT_THAT(history.Values(), ElementsAre(0, 5));
   timer->Stop();
}

TEST_F(TaskTimerTest, TicksRunUnderTheTimersLockBeforeTheTasks)
{
   Ref<TestTask> task = RunningTask();
   Ref<TaskTimer> timer(new TaskTimer(task.Get(), 20, 5));
   std::atomic<int> inOrder{0};
   std::atomic<int> outOfOrder{0};
   task->AddProgressCallback([&](Dr::SimpleTask* t, int) {
      // Counts a call as in order only when both the timer's lock and the task's write lock are
      // held.
      ++(timer->IsLocked() && t->IsWriteLocked() ? inOrder : outOfOrder);
   });
   ProgressHistory history(task.Get());
   timer->Start();
   Tick(Second, timer.Get(), {&history}, 2);
   Tick(Second, timer.Get(), {&history}, 3);
   timer->Stop();
   // Both ticks were given with both locks held.
   EXPECT_EQ(2, inOrder.load());
   EXPECT_EQ(1, outOfOrder.load()); // the immediate call when the callback was added
}

TEST_F(TaskTimerTest, StoppedTimerTicksNoMoreAndGoesOnWhenStartedAgain)
{
   Ref<TestTask> task = RunningTask();
   ProgressHistory history(task.Get());
   Ref<TaskTimer> timer(new TaskTimer(task.Get(), 20, 5));
   timer->Start();
   Tick(Second, timer.Get(), {&history}, 2);
   timer->Stop();
   // The count is already 2, so nothing waits here. The 3 s pass with the timer stopped.
   Tick(3 * Second, timer.Get(), {&history}, 2);
   EXPECT_THAT(history.Values(), ElementsAre(0, 5));

   timer->Start();
   // After the restart, one more second gives the next step, from 5 to 10.
   Tick(Second, timer.Get(), {&history}, 3);
   EXPECT_THAT(history.Values(), ElementsAre(0, 5, 10));
   timer->Stop();
}

TEST_F(TaskTimerTest, DroppingARunningTimerStopsIt)
{
   Ref<TestTask> task = RunningTask();
   ProgressHistory history(task.Get());
   std::promise<void> destroyed;
   {
      Ref<TaskTimer> timer(new WatchedTimer(task.Get(), 20, 5, destroyed));
      timer->Start();
      Tick(Second, timer.Get(), {&history}, 2);
   }
   // A tick that was still ending holds the timer until it has ended.
   ASSERT_EQ(std::future_status::ready, destroyed.get_future().wait_for(std::chrono::seconds(20)));
   // The clock moves after destruction and must add no value.
   _clock->Advance(3 * Second);
   EXPECT_THAT(history.Values(), ElementsAre(0, 5));
}

TEST_F(TaskTimerTest, WrapperRunsTheTimerForItsScope)
{
   Ref<TestTask> task = RunningTask(30);
   ProgressHistory history(task.Get());
   {
      TaskTimerWrapper wrapper(task.Get(), 20, 5);
      // The step maximum is the starting 30 plus the share of 20.
      EXPECT_EQ(50u, wrapper.GetStepProgressMax());
      // No Start call is made; the wrapper runs the timer from construction to the end of its
      // scope.
      _clock->Advance(Second);
      ASSERT_TRUE(history.WaitForCount(2));
   }
   _clock->Advance(3 * Second);
   EXPECT_THAT(history.Values(), ElementsAre(30, 35));
}

TEST_F(TaskTimerTest, WrapperStoppedEarlyIsNotStoppedAgain)
{
   Ref<TestTask> first = RunningTask(0, "Backup");
   Ref<TestTask> second = RunningTask(0, "Restore");
   ProgressHistory history(second.Get());
   {
      // 40 over 4 s adds 11 per tick to each task, as the values below show.
      TaskTimerWrapper wrapper({first, second}, 40, 4);
      EXPECT_EQ(40u, wrapper.GetStepProgressMax());
      _clock->Advance(Second);
      ASSERT_TRUE(history.WaitForCount(2));
      // The wrapper's destructor must then skip its own Stop; a second Stop ends the process, as
      // StartAndStopMustAlternate checks.
      wrapper.Stop();
   }
   _clock->Advance(3 * Second);
   EXPECT_THAT(history.Values(), ElementsAre(0, 11));
   EXPECT_EQ(11, first->GetProgress());
}

TEST_F(TaskTimerTest, TasksThatEndWhileWrappersComeAndGoAreSafe)
{
   std::atomic<bool> running{true};
   // Moves the clock by a quarter second over and over, so ticks can land at any point while
   // wrappers are made and destroyed.
   std::thread clockDriver([&] {
      while (running) {
         _clock->Advance(Second / 4);
         std::this_thread::yield();
      }
   });
   for (int round = 0; round < 200; ++round) {
      Ref<TestTask> task = RunningTask();
      std::vector<Ref<Dr::SimpleTask>> tasks{task, RunningTask()};
      // The timeout is 1, 2 or 3 s in turn. Even rounds end the first task early, and every fifth
      // round stops the wrapper by hand.
      TaskTimerWrapper wrapper(tasks, 50, 1 + static_cast<uint32_t>(round % 3));
      if (round % 2 == 0) {
         task->SetStateSuccess(nullptr);
      }
      if (round % 5 == 0) {
         wrapper.Stop();
      }
      // The second task started at 0, so it must never pass the share of 50.
      EXPECT_LE(tasks[1]->GetProgress(), 50);
   }
   running = false;
   clockDriver.join();
}

using TaskTimerDeathTest = TaskTimerTest;

TEST_F(TaskTimerDeathTest, ProgrammingErrorsEndTheProcess)
{
   Ref<TestTask> atZero = RunningTask();
   Ref<TestTask> atTen = RunningTask(10);
   Ref<TestTask> atFifty = RunningTask(50);
   const std::vector<Ref<Dr::SimpleTask>> none;
   EXPECT_DEATH(new TaskTimer(static_cast<Dr::SimpleTask*>(nullptr), 10, 5), "\"task != 0\" at src/common/taskTimer");
   EXPECT_DEATH(new TaskTimer(none, 10, 5), "\"!_tasks.empty\\(\\)\" at src/common/taskTimer");
   EXPECT_DEATH(new TaskTimer(atZero.Get(), 0, 5), "\"_stepPercentage > 0\" at src/common/taskTimer");
   EXPECT_DEATH(new TaskTimer(atZero.Get(), 10, 0), "\"_timeoutSec > 0\" at src/common/taskTimer");
   EXPECT_DEATH(new TaskTimer(atFifty.Get(), 60, 5), "\"_stepProgressMax <= 100\" at src/common/taskTimer");
   // A share of 0xFFFFFFFF on a task at 10 must still be caught by the same range check.
   EXPECT_DEATH(new TaskTimer(atTen.Get(), 0xFFFFFFFFu, 5), "\"_stepProgressMax <= 100\"");
   // All tasks given to one timer must stand at the same progress, here 0 and 10.
   EXPECT_DEATH(new TaskTimer({atZero, atTen}, 10, 5),
                "\"_tasks\\[i\\]->GetProgress\\(\\) == static_cast<int32>\\(_stepProgressMin\\)\" at src/common/taskTimer");
}

TEST_F(TaskTimerDeathTest, StartAndStopMustAlternate)
{
   Ref<TestTask> task = RunningTask();
   Ref<TaskTimer> timer(new TaskTimer(task.Get(), 10, 5));
   EXPECT_DEATH(timer->Stop(), "\"!_isStopped\" at src/common/taskTimer");
   timer->Start();
   EXPECT_DEATH(timer->Start(), "\"_isStopped\" at src/common/taskTimer");
   timer->Stop();
   EXPECT_DEATH(timer->Stop(), "\"!_isStopped\"");
   // A wrapper stopped by hand must not be stopped by hand again.
   EXPECT_DEATH(
      {
         TaskTimerWrapper wrapper(task.Get(), 10, 5);
         wrapper.Stop();
         wrapper.Stop();
      },
      "\"!_isStopped\"");
}

} // namespace
