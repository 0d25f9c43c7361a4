/*
 * Tests the SimpleTask lifecycle through the TestTask helper. A task starts queued, and Run hands
 * its work function to a worker. The state then moves to running and ends in success or error,
 * with progress, result, fault and cancellation kept in its TaskInfo, logged, reported to
 * callbacks and listed as changed property paths. Most tests wait for WaitForRunStep on the
 * captured log before checking state, because the work runs on another thread. Parameterised
 * suites cover refused state changes and the fault made from each kind of exception thrown by
 * work, and death tests cover the assertions hit on misuse.
 */
#include "testTask.h"

#include <basalt/exception.h>
#include <cairn/faults.h>
#include <drtypes/faults.h>
#include <orrery/adapterServer.h>
#include <orrery/faults.h>
#include <orrery/formatObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;
using TestSupport::LogCapture;
using TestSupport::TestTask;
using TestSupport::WaitForRunStep;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One recorded state callback call. The pointers are kept exactly as passed and are only compared
// with nullptr by the tests.
struct StateChange {
   TaskInfo::State state;
   Orrery::Any* result;
   Orrery::MethodFault* fault;
};

class SimpleTaskTest : public ::testing::Test {
protected:
   // Every task gets the captured logger as the parent of its own logger. Holding the task in a
   // Ref before Run is required: the death test below shows Run asserts on a reference count of
   // zero.
   Ref<TestTask> MakeTask(TestTask::WorkFn work = nullptr, bool cancellable = true)
   {
      return Ref<TestTask>(new TestTask(_log.Logger(), cancellable, std::move(work)));
   }

   // A task whose work yields, so that it stays running after its run step.
   Ref<TestTask> RunningTask()
   {
      // Work returning false leaves the task running, so tests can end it themselves through
      // SetStateSuccess or SetStateError.
      Ref<TestTask> task = MakeTask([](TestTask&) { return false; });
      task->Run();
      // EXPECT rather than ASSERT, because a helper that returns a value cannot use ASSERT.
      EXPECT_TRUE(WaitForRunStep(_log.Writer(), task.Get()));
      EXPECT_EQ(TaskInfo::running, task->GetState());
      // Clears the log so that later searches and counts see only what the test itself causes.
      _log.Writer().Clear();
      return task;
   }

   // Records every state callback, starting with the immediate call.
   std::vector<StateChange>& RecordStates(TestTask* task)
   {
      // The lambda captures the fixture, which outlives every task made in a test body. A second
      // call appends to the same shared _states vector.
      task->AddStateCallback([this](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any* result,
                                    Orrery::MethodFault* fault) { _states.push_back({state, result, fault}); });
      return _states;
   }

   // Returns the property paths changed after version since, in the order the changes were made.
   std::vector<std::string> ChangedPaths(TestTask* task, uint64_t since)
   {
      std::vector<std::string> paths;
      task->GetChangesSince(since, paths);
      return paths;
   }

   LogCapture _log;
   std::vector<StateChange> _states;
};

// Ids take the form T-<n>, with n one higher for each task created after another.
TEST_F(SimpleTaskTest, NewTaskIsQueuedWithItsOwnLoggerAndIdentifier)
{
   Ref<TestTask> first = MakeTask();
   Ref<TestTask> second = MakeTask();
   EXPECT_EQ(TaskInfo::queued, first->GetState());
   EXPECT_EQ(0, first->GetProgress());
   EXPECT_FALSE(first->IsCancelled());
   EXPECT_EQ("T", first->GetTaskType());
   EXPECT_EQ("T-Task", first->GetLogger()->GetName());
   EXPECT_EQ(_log.Logger(), first->GetLogger()->GetParent());
   EXPECT_TRUE(_log.Writer().Contains("Task created", 6));

   const std::string a = first->_GetRef()->GetId();
   const std::string b = second->_GetRef()->GetId();
   // rfind with position 0 is a starts-with check. ASSERT is used because substr(2) below relies
   // on the prefix.
   ASSERT_EQ(0u, a.rfind("T-", 0));
   ASSERT_EQ(0u, b.rfind("T-", 0));
   EXPECT_EQ(std::stoull(a.substr(2)) + 1, std::stoull(b.substr(2)));
   EXPECT_EQ("cairn.Task", first->_GetRef()->GetMoType());
}

TEST_F(SimpleTaskTest, DestructionIsLogged)
{
   // The returned Ref is a temporary released at the end of this statement, so the task is
   // destroyed here.
   MakeTask();
   EXPECT_TRUE(_log.Writer().Contains("Task destroyed", 6));
}

TEST_F(SimpleTaskTest, SuccessfulRunMovesThroughRunningToSuccess)
{
   // The work sets progress to 50 and returns true, which completes the task.
   Ref<TestTask> task = MakeTask([](TestTask& t) {
      t.UpdateProgressPercent(50);
      return true;
   });
   auto& states = RecordStates(task.Get());
   // The version is taken before Run so that ChangedPaths lists every change the run makes.
   const uint64_t before = task->GetChangeVersion();
   task->Run();
   ASSERT_TRUE(WaitForRunStep(_log.Writer(), task.Get()));

   // Three entries: queued from the immediate call, then running and success.
   ASSERT_EQ(3u, states.size());
   EXPECT_EQ(TaskInfo::queued, states[0].state);
   EXPECT_EQ(TaskInfo::running, states[1].state);
   EXPECT_EQ(TaskInfo::success, states[2].state);
   EXPECT_EQ(nullptr, states[2].result);
   EXPECT_EQ(nullptr, states[2].fault);

   Ref<TaskInfo> info;
   task->GetInfo(info);
   EXPECT_EQ(TaskInfo::success, info->GetState());
   EXPECT_EQ(50, info->GetProgress());
   EXPECT_NE(nullptr, info->GetStartTime());
   EXPECT_NE(nullptr, info->GetCompleteTime());
   EXPECT_EQ(nullptr, info->GetResult());
   EXPECT_EQ(nullptr, info->GetError());

   // The order is part of the contract: startTime before progress, and completeTime before state.
   EXPECT_THAT(ChangedPaths(task.Get(), before),
               ElementsAre("info.startTime", "info.progress", "info.completeTime", "info.state"));
   const auto messages = _log.Writer().Messages();
   EXPECT_THAT(messages, ::testing::IsSupersetOf({"State set to running", "Scheduling work item",
                                                  "Running work method", "Progress advanced to 50",
                                                  "Work function completed successfully", "State set to success"}));
}

TEST_F(SimpleTaskTest, TaskInfoDescribesTheTask)
{
   // Built with cancellable false, which GetCancelable reports below.
   Ref<TestTask> task = MakeTask(nullptr, false);
   Ref<TaskInfo> info;
   task->GetInfo(info);
   EXPECT_EQ(task->_GetRef()->GetId(), info->GetKey());
   EXPECT_TRUE(Orrery::MoRef::AreEqual(task->_GetRef(), info->GetTask()));
   EXPECT_EQ("T", info->GetDescriptionId());
   ASSERT_NE(nullptr, info->GetLocked());
   EXPECT_EQ(0u, info->GetLocked()->GetLength());
   EXPECT_EQ(TaskInfo::queued, info->GetState());
   EXPECT_FALSE(info->GetCancelled());
   EXPECT_FALSE(info->GetCancelable());
   EXPECT_EQ(0, info->GetProgress());
   ASSERT_NE(nullptr, info->GetReason());
   EXPECT_EQ(&Cairn::TaskReasonSystem::StaticType(), &info->GetReason()->GetType());
   EXPECT_EQ(nullptr, info->GetStartTime());
   EXPECT_EQ(nullptr, info->GetCompleteTime());
   // The queue time is set when the task is made, so it can be no later than now.
   EXPECT_LE(info->GetQueueTime(), Basalt::System::GetUtcDateTime());
}

TEST_F(SimpleTaskTest, PropertiesAreReadThroughThePropertyProvider)
{
   Ref<TestTask> task = MakeTask();
   task->UpdateProgressPercent(30);
   Ref<Orrery::Any> value;
   ASSERT_TRUE(task->GetProperty("info.progress", value));
   EXPECT_EQ(30, Orrery::Unbox<int32_t>(value.Get()));
   ASSERT_TRUE(task->GetProperty("info.state", value));
   EXPECT_EQ("queued", value->ToString());
   ASSERT_TRUE(task->GetProperty("info", value));
   EXPECT_EQ(&TaskInfo::StaticType(), &value->GetType());
   // An unknown sub-path of info and an unknown top-level name both return false.
   EXPECT_FALSE(task->GetProperty("info.nothing", value));
   EXPECT_FALSE(task->GetProperty("summary", value));
}

// Progress equal to the current value (0 at creation) fires no callback and records no change
// path.
TEST_F(SimpleTaskTest, UnchangedProgressIsNotReported)
{
   Ref<TestTask> task = MakeTask();
   int calls = 0;
   task->AddProgressCallback([&](Dr::SimpleTask*, int) { ++calls; });
   const uint64_t before = task->GetChangeVersion();
   task->UpdateProgressPercent(0);
   EXPECT_EQ(1, calls); // only the immediate call
   EXPECT_TRUE(_log.Writer().Contains("Progress is unchanged", 6));
   EXPECT_TRUE(ChangedPaths(task.Get(), before).empty());
}

// A lower value is stored and reported, but logged as a decrease. The 0 in seen comes from the
// immediate call.
TEST_F(SimpleTaskTest, DecreasingProgressIsTakenWithAWarning)
{
   Ref<TestTask> task = MakeTask();
   std::vector<int> seen;
   task->AddProgressCallback([&](Dr::SimpleTask*, int percent) { seen.push_back(percent); });
   task->UpdateProgressPercent(80);
   task->UpdateProgressPercent(50);
   EXPECT_EQ(50, task->GetProgress());
   EXPECT_THAT(seen, ElementsAre(0, 80, 50));
   EXPECT_TRUE(_log.Writer().Contains("Progress advanced to 80", 6));
   EXPECT_TRUE(_log.Writer().Contains("Progress decreased from 80 to 50", 4));
}

// The progress value is not frozen once the task has ended.
TEST_F(SimpleTaskTest, ProgressIsAcceptedAfterTheTaskEnded)
{
   Ref<TestTask> task = RunningTask();
   task->SetStateSuccess(nullptr);
   task->UpdateProgressPercent(100);
   EXPECT_EQ(100, task->GetProgress());
}

TEST_F(SimpleTaskTest, ProgressCallbackIsCalledAtOnceWithTheCurrentValue)
{
   Ref<TestTask> task = MakeTask();
   task->UpdateProgressPercent(40);
   std::vector<int> seen;
   task->AddProgressCallback([&](Dr::SimpleTask* t, int percent) {
      EXPECT_EQ(task.Get(), t);
      seen.push_back(percent);
   });
   EXPECT_THAT(seen, ElementsAre(40));
}

// One state change that SetStateInt must refuse. withResult and withFault choose whether a result
// or a fault is passed along with the request.
struct RefusedTransition {
   const char* name;
   bool run;                // move the task to running first
   TaskInfo::State from;    // state before the refused call (after an optional ending)
   TaskInfo::State request;
   bool withResult;
   bool withFault;
   const char* logged;
};

// Listings, and so ctest's test names, show the case instead of its bytes.
void PrintTo(const RefusedTransition& c, std::ostream* out)
{
   *out << c.name;
}

// Parameterised over RefusedTransition cases.
class SimpleTaskRefusedTransition : public SimpleTaskTest, public ::testing::WithParamInterface<RefusedTransition> {};

TEST_P(SimpleTaskRefusedTransition, IsLoggedAndThrowsInvalidState)
{
   const RefusedTransition& c = GetParam();
   Ref<TestTask> task = c.run ? RunningTask() : MakeTask();
   // The final states are reached through SetStateInt from running, which is why those cases set
   // run.
   if (c.from == TaskInfo::success || c.from == TaskInfo::error) {
      task->SetStateInt(c.from, nullptr, nullptr);
   }
   // Cleared so that only the refusal's own message can match below.
   _log.Writer().Clear();
   // A refused call must leave the change version, the state and the stored result as they were.
   const uint64_t before = task->GetChangeVersion();
   // The result boxes the string r only in cases that ask for one.
   Ref<Orrery::Any> result(c.withResult ? Orrery::Box(std::string("r")) : nullptr);
   Ref<Orrery::MethodFault> fault(c.withFault ? new Orrery::Fault::SystemError : nullptr);

   EXPECT_THROW(task->SetStateInt(c.request, result.Get(), fault.Get()), Cairn::Fault::InvalidState::Exception);
   EXPECT_EQ(c.from, task->GetState());
   EXPECT_TRUE(_log.Writer().Contains(c.logged, 3));
   EXPECT_EQ(before, task->GetChangeVersion());
   Ref<Orrery::Any> stored;
   task->GetResult(stored);
   EXPECT_EQ(nullptr, stored.Get());
}

// The cases show the rules: queued cannot end or stay queued, running cannot go back or repeat,
// error with a result and success with a fault (and no result) are refused, and success and error
// are final.
INSTANTIATE_TEST_SUITE_P(
   Transitions, SimpleTaskRefusedTransition,
   ::testing::Values(
      RefusedTransition{"QueuedToSuccess", false, TaskInfo::queued, TaskInfo::success, false, false,
                        "Attempting invalid state transition from queued to success"},
      RefusedTransition{"QueuedToError", false, TaskInfo::queued, TaskInfo::error, false, false,
                        "Attempting invalid state transition from queued to error"},
      RefusedTransition{"QueuedToQueued", false, TaskInfo::queued, TaskInfo::queued, false, false,
                        "Attempting invalid state transition from queued to queued"},
      RefusedTransition{"RunningToRunning", true, TaskInfo::running, TaskInfo::running, false, false,
                        "Attempting invalid state transition from running to running"},
      RefusedTransition{"RunningToQueued", true, TaskInfo::running, TaskInfo::queued, false, false,
                        "Attempting invalid state transition from running to queued"},
      RefusedTransition{"ErrorWithResult", true, TaskInfo::running, TaskInfo::error, true, false,
                        "Attempting invalid state transition from running to error"},
      RefusedTransition{"SuccessWithFault", true, TaskInfo::running, TaskInfo::success, false, true,
                        "Attempting invalid state transition from running to success"},
      RefusedTransition{"SuccessIsFinal", true, TaskInfo::success, TaskInfo::error, false, false,
                        "Attempting invalid state transition from success to error"},
      RefusedTransition{"ErrorIsFinal", true, TaskInfo::error, TaskInfo::success, false, false,
                        "Attempting invalid state transition from error to success"}),
   [](const auto& info) { return std::string(info.param.name); });

// A success with no result still stamps the complete time.
TEST_F(SimpleTaskTest, SuccessWithoutResultIsAccepted)
{
   Ref<TestTask> task = RunningTask();
   task->SetStateSuccess(nullptr);
   Ref<TaskInfo> info;
   task->GetInfo(info);
   EXPECT_EQ(TaskInfo::success, info->GetState());
   EXPECT_EQ(nullptr, info->GetResult());
   EXPECT_NE(nullptr, info->GetCompleteTime());
}

TEST_F(SimpleTaskTest, ResultAndFaultAreStoredRecordedAndLogged)
{
   Ref<TestTask> succeeding = RunningTask();
   uint64_t before = succeeding->GetChangeVersion();
   // The Ref returned by Box is released at the end of the statement, yet the test expects
   // GetResult to read 7 back afterwards.
   succeeding->SetStateSuccess(Orrery::Box(int32_t(7)).Get());
   Ref<Orrery::Any> result;
   succeeding->GetResult(result);
   EXPECT_EQ(7, Orrery::Unbox<int32_t>(result.Get()));
   EXPECT_TRUE(_log.Writer().Contains("Result set to 7", 6));
   // On success the result path changes before completeTime and state.
   EXPECT_THAT(ChangedPaths(succeeding.Get(), before), ElementsAre("info.result", "info.completeTime", "info.state"));

   Ref<TestTask> failing = RunningTask();
   before = failing->GetChangeVersion();
   Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
   failing->SetStateError(fault.Get());
   Ref<Orrery::MethodFault> error;
   failing->GetError(error);
   // The stored error is the very same object, compared by identity.
   EXPECT_EQ(fault.Get(), error.Get());
   EXPECT_TRUE(_log.Writer().Contains("Error set to " + Orrery::FormatObject(fault.Get()), 6));
   EXPECT_THAT(ChangedPaths(failing.Get(), before), ElementsAre("info.error", "info.completeTime", "info.state"));
}

// Run is refused both while running and after the task has ended.
TEST_F(SimpleTaskTest, SecondRunIsRefused)
{
   Ref<TestTask> task = RunningTask();
   EXPECT_THROW(task->Run(), Cairn::Fault::InvalidState::Exception);
   task->SetStateSuccess(nullptr);
   EXPECT_THROW(task->Run(), Cairn::Fault::InvalidState::Exception);
}

// The work ends the task itself, then returns true. Returning true must not set success a second
// time, which the message count below checks.
TEST_F(SimpleTaskTest, WorkMethodMaySetItsOwnResult)
{
   Ref<TestTask> task = MakeTask([](TestTask& t) {
      t.SetStateSuccess(Orrery::Box(std::string("done")).Get());
      return true;
   });
   task->Run();
   ASSERT_TRUE(WaitForRunStep(_log.Writer(), task.Get()));
   EXPECT_EQ(TaskInfo::success, task->GetState());
   Ref<Orrery::Any> result;
   task->GetResult(result);
   EXPECT_EQ("done", Orrery::Unbox<std::string>(result.Get()));
   EXPECT_EQ(1u, _log.Writer().Count("State set to success"));
}

// One way the work can throw. raise throws the exception, typeName and message are what the log
// shows, and faultType and faultMessage are what the stored error holds.
struct ThrowCase {
   const char* name;
   std::function<void()> raise;
   const char* typeName;
   const char* message;
   const Orrery::Type* faultType;
   const char* faultMessage;
};

void PrintTo(const ThrowCase& c, std::ostream* out)
{
   *out << c.name;
}

// Parameterised over ThrowCase entries.
class SimpleTaskThrowingWork : public SimpleTaskTest, public ::testing::WithParamInterface<ThrowCase> {};

TEST_P(SimpleTaskThrowingWork, EndsTheTaskInErrorWithAFault)
{
   const ThrowCase& c = GetParam();
   // The capture by reference holds because the parameter outlives the test, and the test waits
   // for the run step before ending.
   Ref<TestTask> task = MakeTask([&c](TestTask&) -> bool {
      c.raise();
      return true;
   });
   task->Run();
   ASSERT_TRUE(WaitForRunStep(_log.Writer(), task.Get()));
   EXPECT_EQ(TaskInfo::error, task->GetState());
   Ref<Orrery::MethodFault> error;
   task->GetError(error);
   ASSERT_NE(nullptr, error.Get());
   EXPECT_EQ(c.faultType, &error->GetType());
   EXPECT_EQ(c.faultMessage, error->GetFaultMessage());
   // The log line takes the form: Work function threw <typeName>: <message>.
   EXPECT_TRUE(_log.Writer().Contains(std::string("Work function threw ") + c.typeName + ": " + c.message, 5));
   EXPECT_TRUE(_log.Writer().Contains("Fault: \n" + Orrery::FormatObject(error.Get()), 5));
   EXPECT_TRUE(_log.Writer().Contains("Work function completed with error", 5));
   Ref<TaskInfo> info;
   task->GetInfo(info);
   EXPECT_NE(nullptr, info->GetCompleteTime());
}

// A std::exception and a Basalt::IOException both become an InternalError that carries their
// message. A thrown MethodFault keeps its own type. Any other thrown value becomes an
// InternalError carrying unknown exception.
INSTANTIATE_TEST_SUITE_P(
   Exceptions, SimpleTaskThrowingWork,
   ::testing::Values(
      ThrowCase{"StdException", [] { throw std::runtime_error("disk full"); }, "std::exception", "disk full",
                &Dr::Fault::InternalError::StaticType(), "disk full"},
      ThrowCase{"RuntimeError", [] { throw Basalt::IOException("read failed"); }, "TandrelRootError",
                "read failed", &Dr::Fault::InternalError::StaticType(), "read failed"},
      ThrowCase{"Fault", [] { Orrery::ThrowFault<Orrery::Fault::SystemError>("no memory"); }, "MethodFault",
                "orrery.fault.SystemError: no memory", &Orrery::Fault::SystemError::StaticType(), "no memory"},
      ThrowCase{"Unknown", [] { throw 42; }, "unknown exception", "unknown exception",
                &Dr::Fault::InternalError::StaticType(), "unknown exception"}),
   [](const auto& info) { return std::string(info.param.name); });

// The work ends the task in error and then throws. The second fault must not replace the first.
TEST_F(SimpleTaskTest, FaultAfterTheTaskEndedIsIgnored)
{
   Ref<Orrery::Fault::SystemError> first(new Orrery::Fault::SystemError);
   Ref<TestTask> task = MakeTask([&first](TestTask& t) -> bool {
      t.SetStateError(first.Get());
      throw std::runtime_error("second");
   });
   task->Run();
   ASSERT_TRUE(WaitForRunStep(_log.Writer(), task.Get()));
   Ref<Orrery::MethodFault> error;
   task->GetError(error);
   EXPECT_EQ(first.Get(), error.Get());
   EXPECT_TRUE(_log.Writer().Contains("Task state is already error, fault ignored", 5));
   EXPECT_TRUE(_log.Writer().Contains("Work function completed with error", 5));
}

TEST_F(SimpleTaskTest, YieldingWorkLeavesTheTaskRunning)
{
   Ref<TestTask> task = RunningTask();
   EXPECT_EQ(TaskInfo::running, task->GetState());
   task->SetStateSuccess(nullptr);
   EXPECT_EQ(TaskInfo::success, task->GetState());
}

// With cancellable false, Cancel sets no flag, never calls DoCancel and records no change.
TEST_F(SimpleTaskTest, CancelOfANonCancellableTaskChangesNothing)
{
   Ref<TestTask> task = MakeTask(nullptr, false);
   const uint64_t before = task->GetChangeVersion();
   task->Cancel();
   EXPECT_FALSE(task->IsCancelled());
   EXPECT_EQ(0, task->doCancelCalls.load());
   EXPECT_EQ(before, task->GetChangeVersion());
}

// The promise holds the work until Cancel has run, so the cancel lands while the task is running.
TEST_F(SimpleTaskTest, CancelledWorkEndsInRequestCanceled)
{
   std::promise<void> cancelled;
   Ref<TestTask> task = MakeTask([&](TestTask& t) {
      cancelled.get_future().wait();
      // The work returns true here, since IsCancelled holds, yet a cancelled task still ends in
      // error.
      return t.IsCancelled();
   });
   task->Run();
   const uint64_t before = task->GetChangeVersion();
   task->Cancel();
   // Cancelling twice calls DoCancel only once and records info.cancelled only once.
   task->Cancel();
   EXPECT_EQ(1, task->doCancelCalls.load());
   EXPECT_THAT(ChangedPaths(task.Get(), before), ElementsAre("info.cancelled"));
   EXPECT_EQ(TaskInfo::running, task->GetState());
   cancelled.set_value();
   ASSERT_TRUE(WaitForRunStep(_log.Writer(), task.Get()));

   EXPECT_TRUE(_log.Writer().Contains("Work function was cancelled", 5));
   EXPECT_EQ(TaskInfo::error, task->GetState());
   Ref<Orrery::MethodFault> error;
   task->GetError(error);
   ASSERT_NE(nullptr, error.Get());
   // A cancelled task ends with a RequestCanceled fault.
   EXPECT_EQ(&Orrery::Fault::RequestCanceled::StaticType(), &error->GetType());
}

// A cancel while queued sets the flag without leaving queued. Run still runs the work, and the
// task then ends cancelled.
TEST_F(SimpleTaskTest, CancelWhileQueuedStillRunsAndEndsCancelled)
{
   Ref<TestTask> task = MakeTask([](TestTask&) { return true; });
   task->Cancel();
   EXPECT_TRUE(task->IsCancelled());
   EXPECT_EQ(TaskInfo::queued, task->GetState());
   task->Run();
   ASSERT_TRUE(WaitForRunStep(_log.Writer(), task.Get()));
   EXPECT_TRUE(_log.Writer().Contains("Work function was cancelled"));
   EXPECT_EQ(TaskInfo::error, task->GetState());
}

// Cancel after the task has ended changes neither the flag nor DoCancel's count.
TEST_F(SimpleTaskTest, CancelAfterTheEndChangesNothing)
{
   Ref<TestTask> task = RunningTask();
   task->SetStateSuccess(nullptr);
   task->Cancel();
   EXPECT_FALSE(task->IsCancelled());
   EXPECT_EQ(0, task->doCancelCalls.load());
}

// An exception from DoCancel is logged and swallowed, and the cancelled flag stays set.
TEST_F(SimpleTaskTest, ThrowingDoCancelIsLoggedAndTheCancelStands)
{
   Ref<TestTask> task = MakeTask();
   task->onDoCancel = [] { throw std::runtime_error("hook failed"); };
   task->Cancel();
   EXPECT_TRUE(task->IsCancelled());
   EXPECT_TRUE(_log.Writer().Contains("Unexpected exception from DoCancel: hook failed", 4));
   EXPECT_TRUE(_log.Writer().Contains("Ignoring exception", 4));
}

TEST_F(SimpleTaskTest, DoCancelRunsUnderTheWriteLock)
{
   Ref<TestTask> task = MakeTask();
   bool locked = false;
   // The hook captures task by reference and checks the lock from inside DoCancel.
   task->onDoCancel = [&] { locked = task->IsWriteLocked(); };
   task->Cancel();
   EXPECT_TRUE(locked);
}

// Callbacks added to a running task are called at once with running. That gives the first 1, 2 in
// the expected calls, and the success call gives the second 1, 2, even though callback 1 throws.
TEST_F(SimpleTaskTest, ThrowingStateCallbackDoesNotStopTheOthers)
{
   Ref<TestTask> task = RunningTask();
   std::vector<int> calls;
   task->AddStateCallback([&](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*) {
      calls.push_back(1);
      if (state == TaskInfo::success) {
         throw std::runtime_error("callback broke");
      }
   });
   task->AddStateCallback([&](Dr::SimpleTask*, TaskInfo::State, Orrery::Any*, Orrery::MethodFault*) {
      calls.push_back(2);
   });
   task->SetStateSuccess(nullptr);
   EXPECT_THAT(calls, ElementsAre(1, 2, 1, 2));
   EXPECT_EQ(TaskInfo::success, task->GetState());
   EXPECT_TRUE(_log.Writer().Contains("Unexpected exception from SetState callback: callback broke", 4));
   EXPECT_TRUE(_log.Writer().Contains("Ignoring exception", 4));
}

// The immediate call and later calls log a throwing callback under different names. The callback
// is kept after throwing, so calls reaches 2.
TEST_F(SimpleTaskTest, ThrowingImmediateCallbackIsLoggedAndKept)
{
   Ref<TestTask> task = MakeTask();
   int calls = 0;
   task->AddProgressCallback([&](Dr::SimpleTask*, int) {
      ++calls;
      throw 1;
   });
   EXPECT_TRUE(_log.Writer().Contains("Unexpected exception from progress callback: Unknown exception", 4));
   task->UpdateProgressPercent(10);
   EXPECT_EQ(2, calls);
   EXPECT_TRUE(_log.Writer().Contains("Unexpected exception from TaskProgress callback: Unknown exception", 4));
}

// The test expects a callback, called with the write lock held, to re-enter UpdateProgressPercent
// on the same thread without blocking.
TEST_F(SimpleTaskTest, CallbacksRunUnderTheWriteLockAndMayReenterTheTask)
{
   Ref<TestTask> task = RunningTask();
   bool lockedInCallback = false;
   task->AddStateCallback([&](Dr::SimpleTask* t, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*) {
      lockedInCallback = t->IsWriteLocked();
      if (state == TaskInfo::success) {
         t->UpdateProgressPercent(100);
      }
   });
   task->SetStateSuccess(nullptr);
   EXPECT_TRUE(lockedInCallback);
   EXPECT_EQ(100, task->GetProgress());
}

// The work yields, so the task stays running. The first callback tries to end it from inside the
// running notification.
TEST_F(SimpleTaskTest, StateCallbackCannotChangeTheStateAgain)
{
   Ref<TestTask> task = MakeTask([](TestTask&) { return false; });
   std::vector<TaskInfo::State> heardByLater;
   task->AddStateCallback([](Dr::SimpleTask* t, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*) {
      if (state == TaskInfo::running) {
         t->SetStateSuccess(nullptr);
      }
   });
   task->AddStateCallback([&](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*) {
      heardByLater.push_back(state);
   });
   task->Run();
   ASSERT_TRUE(WaitForRunStep(_log.Writer(), task.Get()));
   // Accepted, the change would reach the later callback before the start it is still to hear of.
   EXPECT_THAT(heardByLater, ElementsAre(TaskInfo::queued, TaskInfo::running));
   EXPECT_EQ(TaskInfo::running, task->GetState());
   // The refusal is logged and surfaces as a callback exception, so the later callback still hears
   // running.
   EXPECT_TRUE(_log.Writer().Contains("Refusing state change from running to success made by a state callback", 3));
   EXPECT_THAT(_log.Writer().Messages(), ::testing::Contains(HasSubstr("Unexpected exception from SetState callback: ")));

   // Outside a callback the same change is accepted, and the later callback hears it.
   task->SetStateSuccess(nullptr);
   EXPECT_THAT(heardByLater, ElementsAre(TaskInfo::queued, TaskInfo::running, TaskInfo::success));
}

// Each of these methods throws NotImplemented, and none of them changes progress or state.
TEST_F(SimpleTaskTest, RemoteCallersCannotDriveALocalTask)
{
   Ref<TestTask> task = MakeTask();
   Ref<Orrery::DataArray> array;
   EXPECT_THROW(task->UpdateProgress(10), Orrery::Fault::NotImplemented::Exception);
   EXPECT_THROW(task->SetState(TaskInfo::running, nullptr, nullptr), Orrery::Fault::NotImplemented::Exception);
   EXPECT_THROW(task->SetCustomValue("k", "v"), Orrery::Fault::NotImplemented::Exception);
   EXPECT_THROW(task->GetAvailableField(array), Orrery::Fault::NotImplemented::Exception);
   EXPECT_THROW(task->GetValue(array), Orrery::Fault::NotImplemented::Exception);
   EXPECT_EQ(0, task->GetProgress());
   EXPECT_EQ(TaskInfo::queued, task->GetState());
}

// _Activate registers the task with the adapter server under its id. While it is registered,
// ActiveObjectSharedAccess succeeds.
TEST_F(SimpleTaskTest, ServedTaskIsRefusedOnceWithdrawn)
{
   Ref<TestTask> task = MakeTask();
   task->_Activate(false);
   Ref<Orrery::ManagedObject> found;
   ASSERT_TRUE(Orrery::GetAdapterServer()->LookupObject(task->_GetRef()->GetId(), found));
   EXPECT_EQ(static_cast<Orrery::ManagedObject*>(task.Get()), found.Get());
   { Dr::ActiveObjectSharedAccess access(task.Get()); }
   // After _Deactivate the lookup fails, and taking shared access throws ManagedObjectNotFound.
   task->_Deactivate(false);
   EXPECT_FALSE(Orrery::GetAdapterServer()->LookupObject(task->_GetRef()->GetId(), found));
   EXPECT_THROW(Dr::ActiveObjectSharedAccess access(task.Get()), Orrery::Fault::ManagedObjectNotFound::Exception);
}

// Forty tasks run at once while another thread reads their info.
TEST_F(SimpleTaskTest, ManyTasksRunConcurrently)
{
   constexpr int TaskCount = 40;
   std::atomic<int> ended{0};
   std::promise<void> allEnded;
   std::vector<Ref<TestTask>> tasks;
   for (int i = 0; i < TaskCount; ++i) {
      Ref<TestTask> task = MakeTask([](TestTask& t) {
         // p runs 1, 12, 23, …, 89, 100 (1 + 11 × 9), so the last report is exactly 100.
         for (int p = 1; p <= 100; p += 11) {
            t.UpdateProgressPercent(p);
         }
         return true;
      });
      // The callback that brings the count to TaskCount sets the promise. ended and allEnded are
      // captured by reference and must outlive every task's success.
      task->AddStateCallback([&](Dr::SimpleTask*, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*) {
         if (state == TaskInfo::success && ++ended == TaskCount) {
            allEnded.set_value();
         }
      });
      tasks.push_back(task);
   }
   // 200 reads, cycling over the tasks with i % TaskCount, race with the work and the callbacks.
   std::thread reader([&] {
      for (int i = 0; i < 200; ++i) {
         Ref<TaskInfo> info;
         tasks[static_cast<size_t>(i % TaskCount)]->GetInfo(info);
      }
   });
   for (auto& task : tasks) {
      task->Run();
   }
   reader.join();
   // Waits at most 30 seconds for every task to succeed.
   ASSERT_EQ(std::future_status::ready, allEnded.get_future().wait_for(std::chrono::seconds(30)));
   for (auto& task : tasks) {
      EXPECT_EQ(TaskInfo::success, task->GetState());
      EXPECT_EQ(100, task->GetProgress());
   }
}

using SimpleTaskDeathTest = SimpleTaskTest;

// Each misuse trips an assertion. The regexes match the failed condition, and for some also the
// source path.
TEST_F(SimpleTaskDeathTest, ProgramingErrorsEndTheProcess)
{
   Ref<TestTask> task = MakeTask();
   Ref<Orrery::MethodFault> error;
   EXPECT_DEATH(task->UpdateProgressPercent(101), "percentDone >= 0 && percentDone <= 100.*src/common/simpleTask");
   EXPECT_DEATH(task->UpdateProgressPercent(-1), "percentDone >= 0 && percentDone <= 100");
   // Both Locked accessors require a read or write lock to be held.
   EXPECT_DEATH(task->GetStateLocked(), "IsReadLocked\\(\\) \\|\\| IsWriteLocked\\(\\)");
   EXPECT_DEATH(task->GetErrorLocked(error), "IsReadLocked\\(\\) \\|\\| IsWriteLocked\\(\\)");
   EXPECT_DEATH(task->SetStateIntWritelocked(TaskInfo::running, nullptr, nullptr), "IsWriteLocked\\(\\)");
   EXPECT_DEATH(task->UpdateProgressWritelocked(5), "IsWriteLocked\\(\\)");
   // HandleThrow asserts on a null fault, and with a real fault it asserts that the task has left
   // queued.
   EXPECT_DEATH(task->HandleThrow("x", "y", nullptr), "fault != 0");
   Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
   EXPECT_DEATH(task->HandleThrow("x", "y", fault.Get()), "_state != TaskInfo::queued");
   EXPECT_DEATH(task->UpdateDescription(nullptr), "\"false\".*public/common/simpleTask");
   // A task cannot be made without a logger.
   EXPECT_DEATH(Ref<TestTask>(new TestTask(nullptr, true, nullptr)), "logger != 0");
   // The pool's reference would be the only one and end the task behind its owner's back.
   EXPECT_DEATH((new TestTask(_log.Logger(), true, nullptr))->Run(), "GetRefCount\\(\\) > 0.*src/common/simpleTask");
}

TEST_F(SimpleTaskDeathTest, ResultWithFaultIsAProgrammingError)
{
   Ref<TestTask> task = RunningTask();
   Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
   // Passing a result and a fault together trips an assertion instead of throwing InvalidState.
   EXPECT_DEATH(task->SetStateInt(TaskInfo::success, Orrery::Box(int32_t(1)).Get(), fault.Get()), "fault == 0");
}

} // namespace
