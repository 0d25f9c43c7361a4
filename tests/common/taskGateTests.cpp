/*
 * Tests Dr::TaskGate, which runs the tasks passed to AddTask one at a time and in the order they
 * were added. Each task is built by the fixture so that every state change is written to a journal
 * as "<name> <state>". A test can then compare the whole ordering of queued, running and end
 * events across tasks. Tasks that must hold the gate wait on a Latch that the test opens later.
 * The gate does its bookkeeping inside the ending task's state change, so tests wait for the
 * gate's cleanup line before checking anything.
 */
#include <support/journal.h>
#include "testSession.h"
#include "testTask.h"

#include <common/taskGate.h>

#include <cairn/faults.h>
#include <drtypes/faults.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;
using Dr::TaskGate;
using TestSupport::Journal;
using TestSupport::Latch;
using TestSupport::LogCapture;
using TestSupport::TestTask;
using ::testing::ElementsAre;

// Any state not listed maps to "error". The tests use this word for every failed end: a throw, a
// set fault or a cancel.
std::string StateName(TaskInfo::State state)
{
   switch (state) {
   case TaskInfo::queued:
      return "queued";
   case TaskInfo::running:
      return "running";
   case TaskInfo::success:
      return "success";
   default:
      return "error";
   }
}

class TaskGateTest : public ::testing::Test {
protected:
   // A task of type name whose state changes go to the journal as "<name> <state>", starting with
   // the immediate call at registration.
   Ref<TestTask> MakeTask(const std::string& name, TestTask::WorkFn work = nullptr, bool cancellable = false)
   {
      // The tests expect a task with no work to end in success once run, as the Success case of
      // TaskGateNotQueued checks.
      Ref<TestTask> task(new TestTask(_log.Logger(), cancellable, std::move(work), name));
      task->AddStateCallback([this, name](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*) {
         _journal.Add(name + " " + StateName(state));
      });
      return task;
   }

   // A task whose work waits for latch.
   Ref<TestTask> BlockedTask(const std::string& name, Latch& latch)
   {
      // The latch is captured by reference, so every test declares it before the task and opens it
      // before the test ends. The value Wait returns becomes the work's result.
      return MakeTask(name, [&latch](TestTask&) { return latch.Wait(); });
   }

   std::string CleanupLine(TestTask* task) { return "Cleaning up gated task '" + task->GetMoId() + "'"; }

   // Waits until the gate has handled the end of task: its cleanup line is written, and the task's
   // state change, inside which the gate works, is over.
   bool WaitForCleanup(TestTask* task)
   {
      const bool seen = _log.Writer().WaitFor(CleanupLine(task));
      // The result is discarded. The call is made only so the test waits behind the state change
      // still in progress.
      task->GetState();
      return seen;
   }

   LogCapture _log;
   Journal _journal;
   // Each test gets a fresh gate writing to the captured log.
   // DestroyedGateLeavesItsQueuedTasksQueued resets it partway through.
   Ref<TaskGate> _gate{new TaskGate(_log.Logger())};
};

TEST_F(TaskGateTest, TasksAddedAtOnceRunOneAfterAnotherInTheOrderAdded)
{
   Latch releaseA;
   Ref<TestTask> a = BlockedTask("A", releaseA);
   Ref<TestTask> b = MakeTask("B", [](TestTask&) -> bool { throw std::runtime_error("disk full"); });
   Ref<TestTask> c = MakeTask("C");

   _gate->AddTask(a.Get());
   EXPECT_EQ(TaskInfo::running, a->GetState()) << "an idle gate starts a task before AddTask returns";
   _gate->AddTask(b.Get());
   _gate->AddTask(c.Get());
   // B and C stay queued because A, held by its latch, still occupies the gate.
   EXPECT_EQ(TaskInfo::queued, b->GetState());
   EXPECT_EQ(TaskInfo::queued, c->GetState());
   releaseA.Open();

   // C is last in line, so once its cleanup is over the journal holds every event.
   ASSERT_TRUE(WaitForCleanup(c.Get()));
   // The three queued events come first because each task reports its state when MakeTask
   // registers the callback, before any AddTask. B throws and ends in error, yet C still runs, so
   // a failed task frees the gate just as a successful one does.
   EXPECT_THAT(_journal.Events(), ElementsAre("A queued", "B queued", "C queued", "A running", "A success",
                                              "B running", "B error", "C running", "C success"));
   for (TestTask* task : {a.Get(), b.Get(), c.Get()}) {
      // Each task is cleaned up exactly once, whether it succeeded or failed.
      EXPECT_EQ(1u, _log.Writer().Count(CleanupLine(task), 7)) << task->GetMoId();
   }

   // D's work returns false, which leaves D running. The check only needs D to have started.
   Ref<TestTask> d = MakeTask("D", [](TestTask&) { return false; });
   _gate->AddTask(d.Get());
   EXPECT_EQ(TaskInfo::running, d->GetState()) << "the gate is idle again once every task ended";
}

// One way for the first gated task to end, with the state it should end in.
struct FirstTaskEnd {
   const char* name;
   TestTask::WorkFn work;
   bool ownerEndsIt; // the work yields and the test thread ends the task
   TaskInfo::State expected;
};

// Lets gtest print a case by its name in test output.
void PrintTo(const FirstTaskEnd& c, std::ostream* out)
{
   *out << c.name;
}

class TaskGateFirstTaskEnd : public TaskGateTest, public ::testing::WithParamInterface<FirstTaskEnd> {};

TEST_P(TaskGateFirstTaskEnd, ReleasesTheGateForTheNextTask)
{
   const FirstTaskEnd& c = GetParam();
   // A is made cancellable so that the WorkIsCancelled case can call Cancel from inside its work.
   Ref<TestTask> a = MakeTask("A", c.work, true);
   Ref<TestTask> b = MakeTask("B");
   _gate->AddTask(a.Get());
   _gate->AddTask(b.Get());
   // A yielded task stays running. Its run step is logged before B is checked, so B must still be
   // waiting. Then ending A here must start B before SetStateSuccess returns.
   if (c.ownerEndsIt) {
      ASSERT_TRUE(TestSupport::WaitForRunStep(_log.Writer(), a.Get()));
      EXPECT_EQ(TaskInfo::queued, b->GetState());
      a->SetStateSuccess(nullptr);
      EXPECT_NE(TaskInfo::queued, b->GetState()) << "the thread that ends a task starts the next";
   }

   ASSERT_TRUE(WaitForCleanup(b.Get()));
   EXPECT_EQ(c.expected, a->GetState());
   // In every case A's end is followed directly by B running, whether A returned, threw, set a
   // fault or was cancelled.
   EXPECT_THAT(_journal.Events(), ElementsAre("A queued", "B queued", "A running", "A " + StateName(c.expected),
                                              "B running", "B success"));
}

INSTANTIATE_TEST_SUITE_P(
   Ends, TaskGateFirstTaskEnd,
   ::testing::Values(
      FirstTaskEnd{"WorkDone", [](TestTask&) { return true; }, false, TaskInfo::success},
      FirstTaskEnd{"WorkThrows", [](TestTask&) -> bool { throw std::runtime_error("x"); }, false, TaskInfo::error},
      FirstTaskEnd{"WorkSetsAFault",
                   [](TestTask& t) {
                      // The fault is set from inside the work, and the work still returns true.
                      // The expected end state is error, not success.
                      t.SetStateError(Ref<Orrery::MethodFault>(new Dr::Fault::InternalError).Get());
                      return true;
                   },
                   false, TaskInfo::error},
      FirstTaskEnd{"WorkIsCancelled",
                   [](TestTask& t) {
                      // The work cancels its own task and then returns true. The task must still
                      // end in error.
                      t.Cancel();
                      return true;
                   },
                   false, TaskInfo::error},
      FirstTaskEnd{"OwnerEndsAYieldedTask", [](TestTask&) { return false; }, true, TaskInfo::success}),
   [](const ::testing::TestParamInfo<FirstTaskEnd>& info) { return info.param.name; });

struct NotQueued {
   const char* name;
   TestTask::WorkFn work;
   TaskInfo::State state;
};

void PrintTo(const NotQueued& c, std::ostream* out)
{
   *out << c.name;
}

class TaskGateNotQueued : public TaskGateTest, public ::testing::WithParamInterface<NotQueued> {};

// Only a queued task is taken: the gate would otherwise count the end of a task it never
// started, and let two tasks overlap or stop starting tasks at all.
TEST_P(TaskGateNotQueued, IsRefusedAndLeavesTheGateAsItWas)
{
   const NotQueued& c = GetParam();
   // R is run directly, not through the gate, and reaches the state under test. It ends in success
   // with no work, in error from a throw, or stays running when its work returns false.
   Ref<TestTask> refused = MakeTask("R", c.work);
   refused->Run();
   ASSERT_TRUE(TestSupport::WaitForRunStep(_log.Writer(), refused.Get()));
   ASSERT_EQ(c.state, refused->GetState());

   Latch releaseA;
   Ref<TestTask> a = BlockedTask("A", releaseA);
   Ref<TestTask> b = MakeTask("B");
   _gate->AddTask(a.Get());
   _gate->AddTask(b.Get());

   // R is refused while A runs and B waits. The log line must name R's actual state.
   EXPECT_THROW(_gate->AddTask(refused.Get()), Cairn::Fault::InvalidState::Exception);
   const std::string line = "Refusing task '" + refused->GetMoId() + "' in state " + StateName(c.state) +
                            ": only a queued task can be gated";
   EXPECT_TRUE(_log.Writer().Contains(line, 3)) << line;
   // A running R is ended here so that it does not outlive the test. The gate never took R, so
   // ending it must not start B.
   if (c.state == TaskInfo::running) {
      refused->SetStateSuccess(nullptr);
   }
   EXPECT_EQ(TaskInfo::queued, b->GetState());

   // After A ends, B still runs, and the idle gate takes D at once. So the refusal changed neither
   // the queue nor the gate's idle state.
   releaseA.Open();
   ASSERT_TRUE(WaitForCleanup(b.Get()));
   Ref<TestTask> d = MakeTask("D");
   _gate->AddTask(d.Get());
   ASSERT_TRUE(WaitForCleanup(d.Get()));
   EXPECT_EQ(TaskInfo::success, b->GetState());
   EXPECT_EQ(TaskInfo::success, d->GetState());
}

INSTANTIATE_TEST_SUITE_P(States, TaskGateNotQueued,
                         ::testing::Values(NotQueued{"Success", nullptr, TaskInfo::success},
                                           NotQueued{"Error", [](TestTask&) -> bool { throw std::runtime_error("x"); },
                                                     TaskInfo::error},
                                           NotQueued{"Running", [](TestTask&) { return false; }, TaskInfo::running}),
                         [](const ::testing::TestParamInfo<NotQueued>& info) { return info.param.name; });

TEST_F(TaskGateTest, StartThatThrowsLeavesTheNextTaskForTheNextAdd)
{
   Latch releaseA;
   Ref<TestTask> a = BlockedTask("A", releaseA);
   Ref<TestTask> b = MakeTask("B", [](TestTask&) { return false; });
   Ref<TestTask> c = MakeTask("C");
   Ref<TestTask> d = MakeTask("D");
   _gate->AddTask(a.Get());
   _gate->AddTask(b.Get());
   b->Run(); // started behind the gate's back: its start will be refused
   _gate->AddTask(c.Get());

   releaseA.Open();
   // When A ends, the gate tries to start B, which is already running. The throw escapes the
   // gate's state callback and is logged. The gate does not move on to C.
   ASSERT_TRUE(_log.Writer().WaitForContaining("Unexpected exception from SetState callback"));
   EXPECT_EQ(TaskInfo::success, a->GetState());
   EXPECT_EQ(TaskInfo::queued, c->GetState());

   // The next AddTask finds the gate idle and first starts the oldest waiting task, C, rather than
   // D. D follows once C has ended.
   _gate->AddTask(d.Get());
   EXPECT_NE(TaskInfo::queued, c->GetState());
   ASSERT_TRUE(WaitForCleanup(d.Get()));
   EXPECT_EQ(TaskInfo::success, c->GetState());
   EXPECT_EQ(TaskInfo::success, d->GetState());
}

TEST_F(TaskGateTest, DestroyedGateLeavesItsQueuedTasksQueued)
{
   Latch releaseA;
   Ref<TestTask> a = BlockedTask("A", releaseA);
   Ref<TestTask> b = MakeTask("B");
   Ref<TestTask> c = MakeTask("C");
   _gate->AddTask(a.Get());
   _gate->AddTask(b.Get());
   _gate->AddTask(c.Get());
   // The test's reference is dropped while A runs and B and C wait. The checks below show that A's
   // end starts neither of them and logs no cleanup.
   _gate.Reset();

   releaseA.Open();
   ASSERT_TRUE(TestSupport::WaitForRunStep(_log.Writer(), a.Get()));
   EXPECT_EQ(TaskInfo::success, a->GetState());
   EXPECT_EQ(TaskInfo::queued, b->GetState());
   EXPECT_EQ(TaskInfo::queued, c->GetState());
   EXPECT_FALSE(_log.Writer().Contains(CleanupLine(a.Get())));

   // Their owner may still run them; the gate's callbacks find no gate.
   b->Run();
   // B is run by its owner with no gate involved. GetState waits out the rest of B's state change,
   // so the absence of a cleanup line is final.
   ASSERT_TRUE(_journal.WaitFor("B success"));
   b->GetState();
   EXPECT_FALSE(_log.Writer().Contains(CleanupLine(b.Get())));
}

TEST_F(TaskGateTest, GatedTaskRunsUnderTheSessionOfTheThreadThatAddedIt)
{
   Latch releaseA;
   Ref<TestTask> a = BlockedTask("A", releaseA);
   _gate->AddTask(a.Get());
   // The session is made current only after A was added, so only B is added under it.
   TestSupport::ScopedSession session;
   Orrery::Session* seen = nullptr;
   Ref<TestTask> b = MakeTask("B", [&seen](TestTask&) {
      seen = TestSupport::ScopedSession::Current();
      return true;
   });
   _gate->AddTask(b.Get());
   // The thread's activation is cleared before A ends. B can see the session only if it was taken
   // at the AddTask call.
   Orrery::SetCurrentActivation(nullptr);

   releaseA.Open();
   ASSERT_TRUE(WaitForCleanup(b.Get()));
   EXPECT_EQ(session.Get(), seen);
}

TEST_F(TaskGateTest, TasksAddedFromSeveralThreadsNeverOverlap)
{
   constexpr int Threads = 3;
   constexpr int PerThread = 20;
   std::atomic<int> running{0};
   std::atomic<int> overlaps{0};
   std::vector<std::vector<Ref<TestTask>>> tasks(Threads);
   for (int t = 0; t < Threads; ++t) {
      for (int i = 0; i < PerThread; ++i) {
         // Each work counts an overlap if another task's work is inside the same section at the
         // same time. The atomics are shared by reference across all 60 tasks.
         tasks[t].push_back(MakeTask(std::to_string(t) + "-" + std::to_string(i), [&](TestTask&) {
            if (++running != 1) {
               ++overlaps;
            }
            --running;
            return true;
         }));
      }
   }
   std::vector<std::thread> adders;
   for (int t = 0; t < Threads; ++t) {
      adders.emplace_back([&, t] {
         for (const Ref<TestTask>& task : tasks[t]) {
            // Adders call AddTask at the same time. Whichever finds the gate idle starts a task
            // before its AddTask returns.
            _gate->AddTask(task.Get());
         }
      });
   }
   for (std::thread& adder : adders) {
      adder.join();
   }

   for (int t = 0; t < Threads; ++t) {
      for (int i = 0; i < PerThread; ++i) {
         // All 60 tasks must succeed whatever order they ran in, so waiting for them in a fixed
         // order is enough.
         ASSERT_TRUE(_journal.WaitFor(std::to_string(t) + "-" + std::to_string(i) + " success"));
         tasks[t][i]->GetState(); // the rest of its state change, where the gate works, is over
      }
   }
   EXPECT_EQ(0, overlaps.load());
   // Each adder's tasks start in the order it added them.
   const auto events = _journal.Events();
   // Scanning for "t-0 running", then "t-1 running", and so on, next reaches 20 only if all of
   // that adder's tasks started in the order added. Tasks from different adders may interleave.
   for (int t = 0; t < Threads; ++t) {
      int next = 0;
      for (const std::string& event : events) {
         if (event == std::to_string(t) + "-" + std::to_string(next) + " running") {
            ++next;
         }
      }
      EXPECT_EQ(PerThread, next) << "adder " << t;
   }
}

TEST(TaskGateDeathTest, ProgrammingErrorsEndTheProcess)
{
   LogCapture log;
   // EXPECT_DEATH runs each statement in a child process and matches the assertion text and source
   // path in what it prints.
   EXPECT_DEATH(Ref<TaskGate>(new TaskGate(nullptr)), "logger != 0.*src/common/taskGate");
   Ref<TaskGate> gate(new TaskGate(log.Logger()));
   EXPECT_DEATH(gate->AddTask(nullptr), "task != 0.*src/common/taskGate");
   // Objects nobody holds: the gate would never hear that its task ended, the task would be
   // deleted by the gate's queue under its owner's feet.
   Ref<TestTask> task(new TestTask(log.Logger(), false, nullptr));
   // This gate is never wrapped in a Ref, so its own count is zero. The object is left behind only
   // in the child process that dies.
   EXPECT_DEATH((new TaskGate(log.Logger()))->AddTask(task.Get()), "GetRefCount\\(\\) > 0.*src/common/taskGate");
   EXPECT_DEATH(gate->AddTask(new TestTask(log.Logger(), false, nullptr)), "task->GetRefCount\\(\\) > 0");
}

} // namespace
