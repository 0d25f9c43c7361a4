/*
 * Tests Dr::SimpleTaskManager, which activates added tasks, serves them through the adapter
 * server, and runs timed reaping passes on the thread pool. A pass is scheduled with the first
 * task and, while pending, holds a reference to the manager. Each pass marks tasks that have ended
 * as complete, and the pass after that deactivates and withdraws them; running and queued tasks
 * stay. The fixture drives a manual clock to bring passes due. It waits for the "Scanning for
 * tasks to reap" log line and then for the manager's lock to know that a pass has ended.
 * TestManager and ProbeTask fulfil promises on destruction, so tests can prove that nothing still
 * holds them.
 */
#include "testTask.h"

#include <support/logCapture.h>

#include <common/simpleTaskManager.h>

#include <basalt/application.h>
#include <basalt/clock.h>
#include <orrery/adapterServer.h>
#include <orrery/faults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;
using Dr::SimpleTaskManager;
using TestSupport::LogCapture;
using TestSupport::TestTask;

// The interval between timed passes; advancing the manual clock by it brings the next pass due.
constexpr int64_t Interval = SimpleTaskManager::REAP_INTERVAL;

// A manager whose pass can be called directly, and which says when it is destroyed: it is destroyed
// only once no pass is pending or running any more.
class TestManager : public SimpleTaskManager {
public:
   // The promise belongs to the fixture and must outlive the manager.
   explicit TestManager(std::promise<void>& destroyed) : _destroyed(destroyed) {}
   ~TestManager() override { _destroyed.set_value(); }

   using SimpleTaskManager::ReapCompletedTasks;
   using SimpleTaskManager::ScheduleReap;

private:
   std::promise<void>& _destroyed;
};

// A task that notes whether the manager's lock was held when its lifetime hooks ran and when its
// information was read, whose activation can be made to fail, and which says when it is destroyed.
class ProbeTask : public TestTask {
public:
   // The work callback returns the negation of yields; per NewTask, a yielding task stays running
   // until the test sets its state.
   ProbeTask(Basalt::Service::Logger* logger, Basalt::System::LockableObject* manager, const std::string& type,
             bool yields)
      : TestTask(logger, true, [yields](TestTask&) { return !yields; }, type), _manager(manager)
   {}
   // Fulfils the task's own promise; IsReleasedByAll waits on it.
   ~ProbeTask() override { destroyed.set_value(); }

   void GetInfo(Ref<TaskInfo>& info) override
   {
      ++infoReads;
      // Information must be read with the manager locked and the task's own lock free; any other
      // state counts in outOfOrder.
      Note(_manager->IsLocked() && IsUnlocked());
      TestTask::GetInfo(info);
   }

   std::atomic<int> activations{0};
   std::atomic<int> deactivations{0};
   std::atomic<int> infoReads{0};
   std::atomic<int> outOfOrder{0};
   // Plain bool, set on the test thread before AddTask, which is what runs the activation hook.
   bool failActivation = false;
   std::promise<void> destroyed;

protected:
   void _DoActivate() override
   {
      ++activations;
      // Activation must run with the manager locked and the task write-locked. A refused
      // activation still counts, so tests can see the hook ran.
      Note(_manager->IsLocked() && IsWriteLocked());
      if (failActivation) {
         throw std::runtime_error("activation refused");
      }
   }
   void _DoDeactivate() override
   {
      ++deactivations;
      Note(_manager->IsLocked() && IsWriteLocked());
   }

private:
   void Note(bool inOrder)
   {
      if (!inOrder) {
         ++outOfOrder;
      }
   }

   // Used only to ask whether the manager's lock is held.
   Basalt::System::LockableObject* const _manager;
};

class SimpleTaskManagerTest : public ::testing::Test {
protected:
   void SetUp() override
   {
      // Routes the manager's log into _writer, so tests can wait for and look for its messages.
      Basalt::Service::GetApp()->GetLogManager()->GetLogger("SimpleTaskManager", _managerLogger);
      _managerLogger->SetLevel(7);
      _managerLogger->AddWriter(_writer.Get());
   }

   // Every test leaves its manager idle: let go, it must then be destroyed at once.
   void TearDown() override
   {
      // Dropping the fixture's reference destroys the manager only once no pass holds it; 20
      // seconds bounds the wait.
      _manager = nullptr;
      EXPECT_EQ(std::future_status::ready, _destroyed.get_future().wait_for(std::chrono::seconds(20)));
      _managerLogger->RemoveWriter(_writer.Get());
      // Detaches and resets the logger so later tests, which share it, are unaffected.
      _managerLogger->SetLevel(Basalt::Service::Logger::InheritLevel);
   }

   // A task whose work yields, so that it stays running until the test ends it, or one whose work
   // is done at once.
   Ref<ProbeTask> NewTask(const std::string& type = "T", bool yields = true)
   {
      // Tasks log to their own capture, so their messages never satisfy waits on the manager's
      // writer.
      return Ref<ProbeTask>(new ProbeTask(_taskLog.Logger(), _manager.Get(), type, yields));
   }

   Ref<ProbeTask> RunningTask(const std::string& type = "T")
   {
      Ref<ProbeTask> task = NewTask(type);
      task->Run();
      return task;
   }

   // Moves the clock on by micros and waits until the pass that this brings due has ended.
   void RunPass(int64_t micros)
   {
      // Clearing first means WaitFor can only match this pass's scan line, not an earlier one.
      _writer->Clear();
      AdvanceToPass(micros);
   }

   void RunPassNow()
   {
      _writer->Clear();
      // The immediate pass still waits on the manual clock; advancing by one microsecond brings it
      // due.
      _manager->ReapTasksNow();
      AdvanceToPass(1);
   }

   // The pass logs its scan under the manager's lock, so taking the lock afterwards waits for the
   // rest of the pass.
   void AdvanceToPass(int64_t micros)
   {
      _clock->Advance(micros);
      ASSERT_TRUE(_writer->WaitFor("Scanning for tasks to reap"));
      // Taking and releasing the lock blocks until the pass that logged its scan has finished.
      _manager->Lock();
      _manager->Unlock();
   }

   static bool IsServed(Dr::SimpleTask* task)
   {
      Ref<Orrery::ManagedObject> found;
      // Being served means the adapter server returns this very object under the task's MoId, not
      // just any object.
      return Orrery::GetAdapterServer()->LookupObject(task->GetMoId(), found) &&
             found.Get() == static_cast<Orrery::ManagedObject*>(task);
   }

   // The state a client reads through the adapter server.
   static TaskInfo::State ServedState(Dr::SimpleTask* task)
   {
      Ref<Orrery::ManagedObject> found;
      EXPECT_TRUE(Orrery::GetAdapterServer()->LookupObject(task->GetMoId(), found));
      // Reads the state through the object the adapter server holds, as a client would.
      auto* served = dynamic_cast<Cairn::Task*>(found.Get());
      Ref<TaskInfo> info;
      served->GetInfo(info);
      return info->GetState();
   }

   static bool IsWithdrawn(Dr::SimpleTask* task)
   {
      try {
         // Withdrawn means that taking shared access fails with ManagedObjectNotFound and the
         // adapter server no longer serves the task. If access succeeds, the task is not
         // withdrawn.
         Dr::ActiveObjectSharedAccess access(task);
      } catch (const Orrery::Fault::ManagedObjectNotFound::Exception&) {
         return !IsServed(task);
      }
      return false;
   }

   // Lets go of the test's reference and waits until nobody else (the manager, the adapter
   // server, the run step) holds the task.
   static bool IsReleasedByAll(Ref<ProbeTask>& task)
   {
      // The future must be taken before dropping the reference, because the destructor may fulfil
      // the promise right then.
      std::future<void> destroyed = task->destroyed.get_future();
      task = nullptr;
      return destroyed.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
   }

   // A pending pass holds the manager.
   bool PassIsPending() const { return _manager->GetRefCount() > 1; }

   // Members are destroyed in reverse order. _manager goes first, while _destroyed, the writer and
   // the clock it uses are still alive.
   Basalt::System::ScopedManualClock _clock;
   LogCapture _taskLog;
   Ref<TestSupport::MemoryWriter> _writer{new TestSupport::MemoryWriter};
   Ref<Basalt::Service::Logger> _managerLogger;
   std::promise<void> _destroyed;
   Ref<TestManager> _manager{new TestManager(_destroyed)};
};

// Trace: no pass before the add, then one pending. The first pass sees the task running; after
// success, one pass marks it complete and the next withdraws it.
TEST_F(SimpleTaskManagerTest, NothingIsScheduledUntilTheFirstTask)
{
   EXPECT_FALSE(PassIsPending());
   Ref<ProbeTask> task = RunningTask();
   _manager->AddTask(task.Get());
   EXPECT_TRUE(PassIsPending());
   EXPECT_TRUE(IsServed(task.Get()));
   EXPECT_EQ(1, task->activations.load());
   EXPECT_TRUE(_writer->Contains("Adding task " + task->GetMoId(), 6));

   RunPass(Interval);
   EXPECT_TRUE(IsServed(task.Get()));
   task->SetStateSuccess(nullptr);
   RunPass(Interval);
   RunPass(Interval);
   EXPECT_TRUE(IsWithdrawn(task.Get()));
   EXPECT_TRUE(IsReleasedByAll(task));
}

struct EndCase {
   const char* name;
   // Runs the parameterized test with the task still running for this many passes before it ends,
   // then checks that the second pass after the end withdraws it.
   int passesWhileRunning; // passes that see the task running before it ends
   bool inError;
};

// Lets gtest print a case by its name rather than its bytes.
void PrintTo(const EndCase& c, std::ostream* os)
{
   *os << c.name;
}

class SimpleTaskManagerEnding : public SimpleTaskManagerTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SimpleTaskManagerEnding, EndedTaskIsWithdrawnAtTheSecondPassAfterItsEnd)
{
   const EndCase& c = GetParam();
   Ref<ProbeTask> task = RunningTask();
   _manager->AddTask(task.Get());
   for (int i = 0; i < c.passesWhileRunning; ++i) {
      RunPass(Interval);
      EXPECT_TRUE(IsServed(task.Get()));
      EXPECT_FALSE(_writer->Contains("Task " + task->GetMoId() + " marked as complete"));
   }
   if (c.inError) {
      task->SetStateError(Ref<Orrery::MethodFault>(new Orrery::Fault::SystemError).Get());
   } else {
      task->SetStateSuccess(nullptr);
   }

   RunPass(Interval);
   EXPECT_TRUE(_writer->Contains("Task " + task->GetMoId() + " marked as complete", 6));
   EXPECT_TRUE(IsServed(task.Get()));
   EXPECT_EQ(c.inError ? TaskInfo::error : TaskInfo::success, ServedState(task.Get()));
   // Marking complete leaves the task served and active; deactivation happens only at the
   // withdrawal pass.
   EXPECT_EQ(0, task->deactivations.load());

   RunPass(Interval);
   EXPECT_EQ(1, task->deactivations.load());
   EXPECT_TRUE(IsWithdrawn(task.Get()));
   EXPECT_TRUE(IsReleasedByAll(task));
}

// The name generator turns each case's name into the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Endings, SimpleTaskManagerEnding,
                         ::testing::Values(EndCase{"SuccessBeforeTheFirstPass", 0, false},
                                           EndCase{"ErrorBeforeTheFirstPass", 0, true},
                                           EndCase{"ErrorAfterOnePass", 1, true},
                                           EndCase{"SuccessAfterThreePasses", 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A task that is queued and never run stays served in the queued state, and every pass schedules
// another. Once it has run to success, two passes withdraw it while the running task stays.
TEST_F(SimpleTaskManagerTest, RunningAndQueuedTasksAreNeverWithdrawn)
{
   Ref<ProbeTask> running = RunningTask();
   Ref<ProbeTask> queued = NewTask("T", false);
   std::promise<void> queuedEnded;
   queued->AddStateCallback([&](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*) {
      if (state == TaskInfo::success) {
         queuedEnded.set_value();
      }
   });
   _manager->AddTask(running.Get());
   _manager->AddTask(queued.Get());
   for (int i = 0; i < 3; ++i) {
      RunPass(Interval);
      EXPECT_TRUE(IsServed(running.Get()));
      EXPECT_TRUE(IsServed(queued.Get()));
      EXPECT_EQ(TaskInfo::queued, ServedState(queued.Get()));
      EXPECT_TRUE(PassIsPending());
   }

   queued->Run();
   // Passes are counted only after the success callback has fired, so the first of the two surely
   // sees the ended state.
   ASSERT_EQ(std::future_status::ready, queuedEnded.get_future().wait_for(std::chrono::seconds(20)));
   RunPass(Interval);
   RunPass(Interval);
   EXPECT_TRUE(IsWithdrawn(queued.Get()));
   EXPECT_TRUE(IsServed(running.Get()));

   running->SetStateSuccess(nullptr);
   RunPass(Interval);
   RunPass(Interval);
   EXPECT_TRUE(IsWithdrawn(running.Get()));
}

// AddExistingTask does not activate. A task activated beforehand is served, while one never
// activated is not, yet withdrawal deactivates each of them once.
TEST_F(SimpleTaskManagerTest, ExistingTaskIsNotActivatedAgain)
{
   Ref<ProbeTask> active = RunningTask();
   active->_Activate(false);
   Ref<ProbeTask> neverActivated = RunningTask();
   _manager->AddExistingTask(active.Get());
   _manager->AddExistingTask(neverActivated.Get());
   EXPECT_TRUE(_writer->Contains("Adding existing task " + active->GetMoId(), 6));
   EXPECT_TRUE(PassIsPending());
   EXPECT_EQ(1, active->activations.load());
   EXPECT_EQ(0, neverActivated->activations.load());
   EXPECT_TRUE(IsServed(active.Get()));
   EXPECT_FALSE(IsServed(neverActivated.Get()));

   active->SetStateSuccess(nullptr);
   neverActivated->SetStateSuccess(nullptr);
   RunPass(Interval);
   RunPass(Interval);
   EXPECT_EQ(1, active->deactivations.load());
   EXPECT_EQ(1, neverActivated->deactivations.load());
   EXPECT_TRUE(IsWithdrawn(active.Get()));
   EXPECT_TRUE(IsWithdrawn(neverActivated.Get()));
   EXPECT_TRUE(IsReleasedByAll(active));
   EXPECT_TRUE(IsReleasedByAll(neverActivated));
}

// Immediate passes count like timed ones: two of them take an ended task from complete to
// withdrawn.
TEST_F(SimpleTaskManagerTest, ReapTasksNowReplacesThePendingPass)
{
   Ref<ProbeTask> task = RunningTask();
   _manager->AddTask(task.Get());
   task->SetStateSuccess(nullptr);
   RunPassNow();
   EXPECT_TRUE(_writer->Contains("Task " + task->GetMoId() + " marked as complete"));
   EXPECT_TRUE(IsServed(task.Get()));
   RunPassNow();
   EXPECT_TRUE(IsWithdrawn(task.Get()));
}

TEST_F(SimpleTaskManagerTest, ReapTasksNowWithNothingPendingSchedulesAPass)
{
   // With nothing pending, ReapTasksNow schedules a pass, and running it leaves the manager idle
   // for TearDown.
   EXPECT_FALSE(PassIsPending());
   _manager->ReapTasksNow();
   EXPECT_TRUE(PassIsPending());
   RunPass(1);
}

// Across three passes and one withdrawal, every hook and information read happened with the
// manager locked first and the task's lock in the state ProbeTask checks.
TEST_F(SimpleTaskManagerTest, LockOrderIsManagerThenTask)
{
   Ref<ProbeTask> task = RunningTask();
   _manager->AddTask(task.Get());
   RunPass(Interval);
   task->SetStateSuccess(nullptr);
   RunPass(Interval);
   RunPass(Interval);
   EXPECT_EQ(1, task->activations.load());
   EXPECT_EQ(1, task->deactivations.load());
   EXPECT_EQ(2, task->infoReads.load());
   EXPECT_EQ(0, task->outOfOrder.load());
}

// An exception from activation leaves AddTask with the manager unlocked and the task unserved. The
// task is still kept, and a pass is scheduled, so it is later deactivated and withdrawn.
TEST_F(SimpleTaskManagerTest, FailedActivationReachesTheCallerAndTheTaskIsStillReaped)
{
   Ref<ProbeTask> task = RunningTask();
   task->failActivation = true;
   EXPECT_THROW(_manager->AddTask(task.Get()), std::runtime_error);
   EXPECT_FALSE(_manager->IsLocked());
   EXPECT_FALSE(IsServed(task.Get()));
   EXPECT_TRUE(PassIsPending());

   task->SetStateSuccess(nullptr);
   RunPass(Interval);
   RunPass(Interval);
   EXPECT_EQ(1, task->deactivations.load());
   EXPECT_TRUE(IsWithdrawn(task.Get()));
   EXPECT_TRUE(IsReleasedByAll(task));
}

TEST_F(SimpleTaskManagerTest, TaskWithdrawnBehindTheManagersBackDoesNotStopThePass)
{
   Ref<ProbeTask> first = RunningTask();
   Ref<ProbeTask> second = RunningTask();
   _manager->AddTask(first.Get());
   _manager->AddTask(second.Get());
   first->SetStateSuccess(nullptr);
   second->SetStateSuccess(nullptr);
   RunPass(Interval);
   // Deactivating first directly, after it was marked complete, makes the withdrawal pass meet an
   // exception for it. The pass logs "Ignoring exception" and still handles second. The task added
   // later shows the manager keeps working afterwards.
   first->_Deactivate(false);
   Ref<ProbeTask> later = RunningTask();
   _manager->AddTask(later.Get());

   RunPass(Interval);
   EXPECT_TRUE(_writer->Contains("Ignoring exception", 4));
   // The two counts add to two, one from the direct deactivation of first and one from the pass.
   EXPECT_EQ(2, first->deactivations.load() + second->deactivations.load());
   EXPECT_TRUE(IsWithdrawn(second.Get()));
   EXPECT_TRUE(IsReleasedByAll(first));
   EXPECT_TRUE(IsReleasedByAll(second));

   later->SetStateSuccess(nullptr);
   RunPass(Interval);
   RunPass(Interval);
   EXPECT_TRUE(IsWithdrawn(later.Get()));
}

// Each task's MoId starts with its type and "-", and each ended task is withdrawn on its own
// two-pass schedule, whatever the others are doing.
TEST_F(SimpleTaskManagerTest, TasksOfSeveralKindsAreEachWithdrawnInTurn)
{
   Ref<ProbeTask> backup = RunningTask("Backup");
   Ref<ProbeTask> failover = RunningTask("Failover");
   Ref<ProbeTask> sync = RunningTask("Sync");
   for (Dr::SimpleTask* task : {backup.Get(), failover.Get(), sync.Get()}) {
      _manager->AddTask(task);
      EXPECT_EQ(0u, task->GetMoId().rfind(task->GetTaskType() + "-", 0));
      EXPECT_TRUE(IsServed(task));
   }

   backup->SetStateSuccess(nullptr);
   RunPass(Interval);
   failover->SetStateError(Ref<Orrery::MethodFault>(new Orrery::Fault::RequestCanceled).Get());
   RunPass(Interval);
   EXPECT_TRUE(IsWithdrawn(backup.Get()));
   EXPECT_EQ(TaskInfo::error, ServedState(failover.Get()));
   EXPECT_EQ(TaskInfo::running, ServedState(sync.Get()));
   RunPass(Interval);
   EXPECT_TRUE(IsWithdrawn(failover.Get()));
   EXPECT_TRUE(IsServed(sync.Get()));

   sync->SetStateSuccess(nullptr);
   RunPass(Interval);
   RunPass(Interval);
   EXPECT_TRUE(IsWithdrawn(sync.Get()));
}

// Four threads add and run 25 tasks each while a reaper thread keeps forcing passes and moving the
// clock. Every task must end and then be withdrawn and released.
TEST_F(SimpleTaskManagerTest, ConcurrentAddsAndImmediatePassesLoseNoTask)
{
   constexpr int Adders = 4;
   constexpr int TasksPerAdder = 25;
   std::atomic<int> ended{0};
   std::promise<void> allEnded;
   std::vector<Ref<ProbeTask>> tasks;
   for (int i = 0; i < Adders * TasksPerAdder; ++i) {
      Ref<ProbeTask> task = NewTask("T", false);
      task->AddStateCallback([&](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*) {
         // Only the callback that brings the atomic count to 100 fulfils the promise, so it is set
         // once.
         if (state == TaskInfo::success && ++ended == Adders * TasksPerAdder) {
            allEnded.set_value();
         }
      });
      tasks.push_back(task);
   }
   std::atomic<bool> adding{true};
   std::thread reaper([&] {
      while (adding) {
         _manager->ReapTasksNow();
         _clock->Advance(1);
      }
   });
   std::vector<std::thread> adders;
   for (size_t a = 0; a < Adders; ++a) {
      adders.emplace_back([&, a] {
         for (size_t i = a * TasksPerAdder; i < (a + 1) * TasksPerAdder; ++i) {
            _manager->AddTask(tasks[i].Get());
            tasks[i]->Run();
         }
      });
   }
   for (auto& adder : adders) {
      adder.join();
   }
   ASSERT_EQ(std::future_status::ready, allEnded.get_future().wait_for(std::chrono::seconds(30)));
   adding = false;
   reaper.join();

   // Each wait is answered by a whole pass that scanned after every task had ended.
   RunPassNow();
   // The first pass marks every ended task complete; this second one withdraws them.
   RunPassNow();
   for (auto& task : tasks) {
      EXPECT_TRUE(IsWithdrawn(task.Get())) << task->GetMoId();
      EXPECT_TRUE(IsReleasedByAll(task));
   }
}

using SimpleTaskManagerDeathTest = SimpleTaskManagerTest;

TEST_F(SimpleTaskManagerDeathTest, ProgrammingErrorsEndTheProcess)
{
   // Each EXPECT_DEATH runs in a child process, so the fixture's manager is untouched.
   // ScheduleReap requires the manager's lock to be held, and ReapCompletedTasks dies when no pass
   // is scheduled.
   EXPECT_DEATH(_manager->AddTask(nullptr), "\"task != 0\" at src/common/simpleTaskManager");
   EXPECT_DEATH(_manager->AddExistingTask(nullptr), "\"task != 0\" at src/common/simpleTaskManager");
   EXPECT_DEATH(_manager->ScheduleReap(), "\"IsLocked\\(\\)\" at src/common/simpleTaskManager");
   EXPECT_DEATH(_manager->ReapCompletedTasks(), "\"_reapSI != 0\" at src/common/simpleTaskManager");
}

// Eight threads are released together by one shared future, so their first calls race. All must
// get the same manager, which is also what a later call returns.
TEST(SimpleTaskManagerSingleton, IsMadeOnceUnderConcurrentFirstUse)
{
   constexpr size_t Threads = 8;
   std::promise<void> go;
   std::shared_future<void> start = go.get_future().share();
   std::vector<SimpleTaskManager*> seen(Threads);
   std::vector<std::thread> threads;
   for (size_t i = 0; i < Threads; ++i) {
      threads.emplace_back([&, i] {
         start.wait();
         seen[i] = Dr::GetSimpleTaskManager();
      });
   }
   go.set_value();
   for (auto& thread : threads) {
      thread.join();
   }
   ASSERT_NE(nullptr, seen[0]);
   for (SimpleTaskManager* manager : seen) {
      EXPECT_EQ(seen[0], manager);
   }
   EXPECT_EQ(seen[0], Dr::GetSimpleTaskManager());
}

// The process's manager is never destroyed, so passes that pool threads run while the process
// exits find it whole.
TEST(SimpleTaskManagerSingletonDeathTest, ProcessMayExitWhilePassesRun)
{
   // In a child process, 50 tasks are added, run and reaped at once, and the process exits while
   // passes may still be running. It must end with code 0.
   EXPECT_EXIT(
      {
         LogCapture log;
         SimpleTaskManager* manager = Dr::GetSimpleTaskManager();
         for (int i = 0; i < 50; ++i) {
            Ref<TestTask> task(new TestTask(log.Logger(), true, [](TestTask&) { return true; }, "Exit"));
            manager->AddTask(task.Get());
            task->Run();
            manager->ReapTasksNow();
         }
         std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
