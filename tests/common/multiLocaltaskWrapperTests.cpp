/*
 * Tests the group that follows several served tasks by the caller's own references, turns their
 * progress into one combined total, hands their ends to the caller's callbacks on pool threads and
 * lets the caller wait for the group. The fixture serves TestTask objects already in the running
 * state, and each test drives them with UpdateProgressPercent and SetState calls. The Recorder
 * turns every callback into a line, so the tests can compare the order of events. The tests also
 * check log lines at given levels, and they cover tasks that ended before being added, missing
 * tasks, duplicate adds, callbacks that throw or reuse the wrapper, destroying the wrapper during
 * delivery, timeouts measured on a manual process clock, and adds from several threads.
 */
#include "testTask.h"

#include <basalt/testSupport.h>

#include <common/multiLocaltaskWrapper.h>
#include <common/simpleTaskStepProgress.h>

#include <basalt/application.h>
#include <basalt/clock.h>
#include <basalt/exception.h>
#include <basalt/threadPool.h>
#include <drtypes/faults.h>
#include <orrery/faults.h>
#include <orrery/formatObject.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;
using Dr::MultiLocaltaskWrapper;
using TestSupport::LogCapture;
using TestSupport::TestTask;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records the caller callbacks as lines such as "progress A 50 25" or "done B error
// orrery.fault.SystemError". Tasks are named by the caller's own reference objects, so a callback
// that handed back another reference object would show up as "unknown".
class Recorder {
public:
   // Only names looked up later by NameOf appear in the events; a reference that was never named
   // prints as "unknown", which several tests rely on.
   void Name(Orrery::MoRef* ref, const std::string& name) { _names[ref] = name; }

   // The functor captures this, so the Recorder must outlive every wrapper given it; the fixture
   // member does, since wrappers are locals of each test.
   MultiLocaltaskWrapper::ProgressFunctor Progress()
   {
      // The progress value is the task's own percent and total is the group's combined figure,
      // e.g. "progress A 50 25" for A at 50 and B at 0.
      return [this](Orrery::MoRef* task, int progress, int total, MultiLocaltaskWrapper&) {
         Add("progress " + NameOf(task) + " " + std::to_string(progress) + " " + std::to_string(total));
      };
   }

   MultiLocaltaskWrapper::DoneFunctor Done()
   {
      return [this](Orrery::MoRef* task, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault* error,
                    MultiLocaltaskWrapper&) {
         // The fault's type name is added only when an error is passed, so a success reads "done A
         // success" and a failure "done B error orrery.fault.SystemError".
         Add("done " + NameOf(task) + " " + TaskInfo::StateName(state) +
             (error != nullptr ? " " + error->GetType().GetName() : ""));
      };
   }

   std::vector<std::string> Events() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // Returns a copy taken under the lock, so a test can compare events while callbacks may
      // still be arriving on pool threads.
      return _events;
   }

   // Callbacks that ran on a thread outside the pool.
   int OffPool() const
   {
      std::lock_guard<std::mutex> lock(_mutex);
      return _offPool;
   }

private:
   std::string NameOf(Orrery::MoRef* task) const
   {
      auto it = _names.find(task);
      return it != _names.end() ? it->second : "unknown";
   }

   void Add(const std::string& event)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _events.push_back(event);
      // Counts callbacks run off the pool: expected 0 for served tasks, and 1 for a missing task
      // whose done callback runs on the thread calling AddTask.
      _offPool += Basalt::System::GetThreadPool()->ThisThreadExists() ? 0 : 1;
   }

   std::map<Orrery::MoRef*, std::string> _names; // filled before the callbacks start
   mutable std::mutex _mutex;
   std::vector<std::string> _events;
   int _offPool = 0;
};

class LocalTaskGroupTest : public ::testing::Test {
protected:
   // Undoes the _Activate done by ServedTask for every task handed out, whether or not the test
   // ended it.
   ~LocalTaskGroupTest() override
   {
      for (const Ref<TestTask>& task : _served) {
         task->_Deactivate(false);
      }
   }

   // A task served by the adapter server and moved to running; its work never runs, the test ends it.
   Ref<TestTask> ServedTask()
   {
      Ref<TestTask> task(new TestTask(_log.Logger(), true, nullptr));
      // Activation makes the task reachable under its MoId, so the wrapper can look it up from a
      // separate reference object.
      task->_Activate(false);
      // Starts the task as running, so the wrapper counts it as active until the test sets success
      // or error.
      task->SetStateInt(TaskInfo::running, nullptr, nullptr);
      _served.push_back(task);
      return task;
   }

   // The caller's own reference to a task: another object than the task's.
   static Ref<Orrery::MoRef> RefOf(TestTask* task)
   {
      // Builds a fresh MoRef with the same type and id, so the wrapper has to match tasks by value
      // rather than by pointer.
      return Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.Task", task->GetMoId()));
   }

   static Ref<Orrery::DataArray> Refs(std::initializer_list<Orrery::MoRef*> refs)
   {
      // The array is typed for MoRef elements, and it will also hold a null entry, which the death
      // test uses.
      Ref<Orrery::DataArray> array(new Orrery::DataArray(Orrery::MoRef::StaticType()));
      for (Orrery::MoRef* ref : refs) {
         array->Append(ref);
      }
      return array;
   }

   // The wrapper writes this line when WaitForCompletion starts to block; tests wait for it before
   // ending tasks, so they know the waiter is already parked.
   bool WaitForWaiter() { return _log.Writer().WaitForContaining("MLTW, waiting for completion"); }

   LogCapture _log;
   Recorder _recorder;
   std::vector<Ref<TestTask>> _served;
};

TEST_F(LocalTaskGroupTest, CombinedProgressAndEndsReachTheCallerInOrder)
{
   Ref<TestTask> a = ServedTask();
   Ref<TestTask> b = ServedTask();
   Ref<Orrery::MoRef> refA = RefOf(a.Get());
   Ref<Orrery::MoRef> refB = RefOf(b.Get());
   _recorder.Name(refA.Get(), "A");
   _recorder.Name(refB.Get(), "B");
   // Subscribing reports each task's current progress at once, which gives the two "0 0" lines
   // before any update.
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Progress(), _recorder.Done());
   wrapper.AddTasks(Refs({refA.Get(), refB.Get()}).Get());

   // Totals are averages over the two tasks: A at 50 and B at 0 gives 25, then B at 20 gives
   // (50+20)/2 = 35, A ending gives (100+20)/2 = 60, and B ending gives 100.
   a->UpdateProgressPercent(50);
   b->UpdateProgressPercent(20);
   a->SetStateSuccess(Orrery::Box("done").Get());
   Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
   fault->SetFaultMessage("disk gone");
   b->SetStateError(fault.Get());

   // Both tasks have ended, so the wait returns at once; it returns false here, as it also does
   // when the only served task ends in error.
   EXPECT_FALSE(wrapper.WaitForCompletion(0));
   // Each task first reports its progress when subscribed; an ended task weighs 100 in the total,
   // and its last share arrives before the news of its end.
   EXPECT_THAT(_recorder.Events(),
               ElementsAre("progress A 0 0", "progress B 0 0", "progress A 50 25", "progress B 20 35",
                           "progress A 100 60", "done A success", "progress B 100 100",
                           "done B error orrery.fault.SystemError"));
   // Every callback for a served task ran on a pool thread.
   EXPECT_EQ(0, _recorder.OffPool());

   EXPECT_EQ(TaskInfo::success, wrapper.GetState(refA.Get()));
   EXPECT_TRUE(wrapper.HasResult(refA.Get()));
   EXPECT_FALSE(wrapper.HasError(refA.Get()));
   Ref<Orrery::Any> result;
   // The result comes back through the out parameter as the boxed string the task succeeded with.
   wrapper.GetRawResult(refA.Get(), result);
   EXPECT_EQ("done", Orrery::Unbox<std::string>(result.Get()));
   EXPECT_NO_THROW(wrapper.ThrowError(refA.Get()));

   EXPECT_EQ(TaskInfo::error, wrapper.GetState(refB.Get()));
   EXPECT_FALSE(wrapper.HasResult(refB.Get()));
   Ref<Orrery::MethodFault> error;
   wrapper.GetError(refB.Get(), error);
   EXPECT_EQ(fault.Get(), error.Get());
   // Both ThrowError for B and ThrowAnyError rethrow the stored fault as its own exception type.
   EXPECT_THROW(wrapper.ThrowError(refB.Get()), Orrery::Fault::SystemError::Exception);
   EXPECT_THROW(wrapper.ThrowAnyError(), Orrery::Fault::SystemError::Exception);
   // The failure is logged at level 5 together with the formatted fault.
   EXPECT_TRUE(_log.Writer().Contains("Task " + b->GetMoId() + " failed\n" + Orrery::FormatObject(fault.Get()), 5));

   // At level 7 the done callback's arguments are logged in this exact layout, with a missing
   // error printed as "(null pointer)".
   const std::string fired = "MLTW, Firing done callback with arguments:\ntask = '" + a->GetMoId() +
                             "'\nstate = 'success'\nresult = \"done\"\nerror = (null pointer)";
   EXPECT_TRUE(_log.Writer().Contains(fired, 7));
   for (const char* line : {"MLTW, handling task progress", "MLTW, handling task state", "MLTW, enqueueing callback",
                            "MLTW, Processing callbacks", "MLTW, number of active tasks set to 0",
                            "MLTW completed, woken up"}) {
      EXPECT_TRUE(_log.Writer().Contains(line, 7)) << line;
   }
}

TEST_F(LocalTaskGroupTest, GroupProgressDrivesAStep)
{
   Ref<TestTask> parent(new TestTask(_log.Logger(), true, nullptr));
   // The parent already stands at 20 before the step is made, so the step starts from there.
   parent->UpdateProgressPercent(20);
   std::mutex mutex;
   std::vector<int> parentProgress;
   parent->AddProgressCallback([&](Dr::SimpleTask*, int percent) {
      std::lock_guard<std::mutex> lock(mutex);
      parentProgress.push_back(percent);
   });
   // The step spans 50 points from the parent's 20, so a group total t maps to 20 + t/2: 25 gives
   // 32 (32.5 cut down), 50 gives 45 and 100 gives 70.
   Dr::SimpleTaskStepProgress step(parent.Get(), 50);

   Ref<TestTask> a = ServedTask();
   Ref<TestTask> b = ServedTask();
   // The step takes the place of a progress functor.
   MultiLocaltaskWrapper wrapper(_log.Logger(), step, _recorder.Done());
   wrapper.AddTasks(Refs({RefOf(a.Get()).Get(), RefOf(b.Get()).Get()}).Get());
   a->UpdateProgressPercent(50);
   a->SetStateSuccess(nullptr);
   b->SetStateSuccess(nullptr);

   // Both tasks succeeded, so the wait returns true.
   EXPECT_TRUE(wrapper.WaitForCompletion(0));
   std::lock_guard<std::mutex> lock(mutex);
   // Totals 25, 50 and 100 land in the step that spans 20 to 70.
   EXPECT_THAT(parentProgress, ElementsAre(20, 32, 45, 70));
}

TEST_F(LocalTaskGroupTest, TaskAlreadyEndedIsReportedDuringAddAndItsCallbackRunsBeforeTheWaitEnds)
{
   Ref<TestTask> task = ServedTask();
   // The task ends before the wrapper ever sees it.
   task->SetStateSuccess(nullptr);
   Ref<Orrery::MoRef> ref = RefOf(task.Get());
   std::atomic<bool> sawWaiter{false};
   std::atomic<bool> delivered{false};
   MultiLocaltaskWrapper wrapper(_log.Logger(), [&](Orrery::MoRef*, TaskInfo::State state, Orrery::Any*,
                                                    Orrery::MethodFault*, MultiLocaltaskWrapper&) {
      // Held back until the caller waits, so a wait that ended early would be seen.
      sawWaiter = WaitForWaiter();
      delivered = state == TaskInfo::success;
   });

   wrapper.AddTask(ref.Get());
   // AddTask itself notices the end: it counts no active task and queues the done callback before
   // returning.
   EXPECT_TRUE(_log.Writer().Contains("MLTW, number of active tasks set to 0", 7));
   EXPECT_TRUE(_log.Writer().Contains("MLTW, enqueueing callback", 7));

   // Although no task is active, the wait still has to log its waiting line and then stay until
   // the queued callback has run; otherwise sawWaiter or delivered would be false.
   EXPECT_TRUE(wrapper.WaitForCompletion(0));
   EXPECT_TRUE(sawWaiter);
   EXPECT_TRUE(delivered);
   EXPECT_EQ(TaskInfo::success, wrapper.GetState(ref.Get()));
}

TEST_F(LocalTaskGroupTest, MissingTaskEndsAtOnceWithANotFoundErrorAndIsNotWaitedFor)
{
   // No task is served under this id, so the wrapper's lookup fails.
   Ref<Orrery::MoRef> missing(new Orrery::MoRef("cairn.Task", "T-missing"));
   _recorder.Name(missing.Get(), "M");
   // The lookup failure goes to the root logger, not to the wrapper's, so the root is captured at
   // level 7 just for the AddTask call.
   Ref<Basalt::Service::Logger> root(Basalt::Service::GetApp()->GetLogManager()->GetRootLogger());
   Ref<TestSupport::MemoryWriter> rootLines(new TestSupport::MemoryWriter);
   const int rootLevel = root->GetLevel();
   root->AddWriter(rootLines.Get());
   root->SetLevel(7);
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Progress(), _recorder.Done());
   wrapper.AddTask(missing.Get());
   // The root level and writer are restored before any expectation, so a failing check cannot
   // leave them changed for later tests.
   root->SetLevel(rootLevel);
   root->RemoveWriter(rootLines.Get());

   // Called on the caller's thread before AddTask returned.
   EXPECT_THAT(_recorder.Events(), ElementsAre("done M running orrery.fault.ManagedObjectNotFound"));
   // The one off-pool callback is this done callback, run on the test thread.
   EXPECT_EQ(1, _recorder.OffPool());
   EXPECT_TRUE(rootLines->Contains("Failed to lookup object 'T-missing'", 7));

   // The wait returns true at once, unlike the waits where a served task ended in error; the
   // missing task was never counted as active, so no waiting line is logged.
   EXPECT_TRUE(wrapper.WaitForCompletion(0));
   EXPECT_FALSE(_log.Writer().Contains("MLTW, waiting for completion, active tasks: 0"));
   // The stored state is error, although the callback was handed running.
   EXPECT_EQ(TaskInfo::error, wrapper.GetState(missing.Get()));
   Ref<Orrery::MethodFault> error;
   wrapper.GetError(missing.Get(), error);
   auto* notFound = dynamic_cast<Orrery::Fault::ManagedObjectNotFound*>(error.Get());
   ASSERT_NE(nullptr, notFound);
   // The fault names an object equal to the caller's reference.
   EXPECT_TRUE(Orrery::MoRef::AreEqual(missing.Get(), notFound->GetObj()));
   EXPECT_THROW(wrapper.ThrowError(missing.Get()), Orrery::Fault::ManagedObjectNotFound::Exception);
   EXPECT_THROW(wrapper.ThrowAnyError(), Orrery::Fault::ManagedObjectNotFound::Exception);
}

TEST_F(LocalTaskGroupTest, MissingTaskBesideAServedOneWaitsOnlyForTheServedOne)
{
   Ref<Orrery::MoRef> missing(new Orrery::MoRef("cairn.Task", "T-missing"));
   Ref<TestTask> task = ServedTask();
   Ref<Orrery::MoRef> ref = RefOf(task.Get());
   _recorder.Name(missing.Get(), "M");
   _recorder.Name(ref.Get(), "T");
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Done());
   wrapper.AddTasks(Refs({missing.Get(), ref.Get()}).Get());

   MultiLocaltaskWrapper* group = &wrapper;
   // The wait runs on another thread, so this thread can end the task after the waiter blocks.
   auto waiter = std::async(std::launch::async, [group] { return group->WaitForCompletion(0); });
   ASSERT_TRUE(WaitForWaiter());
   // Only the served task counts as active; the missing one was settled during AddTasks.
   EXPECT_TRUE(_log.Writer().Contains("MLTW, waiting for completion, active tasks: 1", 7));
   task->SetStateSuccess(nullptr);
   EXPECT_TRUE(waiter.get());
   // The missing task's callback comes first, because it ran during AddTasks.
   EXPECT_THAT(_recorder.Events(), ElementsAre("done M running orrery.fault.ManagedObjectNotFound", "done T success"));
}

TEST_F(LocalTaskGroupTest, TaskGivenTwiceOrAddedAgainIsRefusedBeforeAnythingIsAdded)
{
   Ref<TestTask> a = ServedTask();
   Ref<TestTask> b = ServedTask();
   Ref<Orrery::MoRef> refA = RefOf(a.Get());
   Ref<Orrery::MoRef> refB = RefOf(b.Get());
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Progress(), _recorder.Done());

   // A task given twice in one call, here through two distinct reference objects, throws
   // InvalidArgumentException.
   EXPECT_THROW(wrapper.AddTasks(Refs({refA.Get(), refB.Get(), RefOf(a.Get()).Get()}).Get()),
                Basalt::InvalidArgumentException);
   // Nothing from the refused call was kept, not even refA, which came first in the list, and no
   // task was subscribed.
   EXPECT_THROW(wrapper.GetState(refA.Get()), Basalt::NotFoundException);
   EXPECT_FALSE(_log.Writer().Contains("MLTW, handling task progress"));

   wrapper.AddTask(refA.Get());
   try {
      // Adding A again through a new reference object throws AlreadyExists, and refB from the same
      // call is not added either.
      wrapper.AddTasks(Refs({refB.Get(), RefOf(a.Get()).Get()}).Get());
      ADD_FAILURE() << "a task added twice was accepted";
   } catch (const Basalt::AlreadyExistsException& e) {
      EXPECT_EQ("Already Exists", e.GetMessage());
   }
   try {
      wrapper.HasError(refB.Get());
      ADD_FAILURE() << "a refused task was added";
   } catch (const Basalt::NotFoundException& e) {
      EXPECT_EQ("Object not found", e.GetMessage());
   }

   // A is the only task added, so ending it lets the wait finish.
   a->SetStateSuccess(nullptr);
   EXPECT_TRUE(wrapper.WaitForCompletion(0));
}

TEST_F(LocalTaskGroupTest, WithoutAProgressFunctorOnlyEndsAreQueued)
{
   Ref<TestTask> task = ServedTask();
   // This constructor takes only a done functor.
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Done());
   wrapper.AddTask(RefOf(task.Get()).Get());
   task->UpdateProgressPercent(40);
   task->SetStateSuccess(nullptr);
   EXPECT_TRUE(wrapper.WaitForCompletion(0));
   EXPECT_EQ(1u, _recorder.Events().size());
   // The only enqueued callback is the done; the progress update at 40 queues nothing.
   EXPECT_EQ(1u, _log.Writer().Count("MLTW, enqueueing callback"));
   EXPECT_FALSE(_log.Writer().Contains("MLTW, Firing progress callback", 7));
}

TEST_F(LocalTaskGroupTest, WithoutCallbacksNothingIsQueuedAndTheEndCompletesTheGroup)
{
   Ref<TestTask> task = ServedTask();
   // An empty DoneFunctor means no callback is queued at all, yet the task's end still completes
   // the wait.
   MultiLocaltaskWrapper wrapper(_log.Logger(), MultiLocaltaskWrapper::DoneFunctor());
   wrapper.AddTask(RefOf(task.Get()).Get());
   MultiLocaltaskWrapper* group = &wrapper;
   auto waiter = std::async(std::launch::async, [group] { return group->WaitForCompletion(0); });
   ASSERT_TRUE(WaitForWaiter());
   task->SetStateError(Ref<Orrery::MethodFault>(new Dr::Fault::InternalError).Get());
   // The task ended in error, and the wait returns false.
   EXPECT_FALSE(waiter.get());
   EXPECT_FALSE(_log.Writer().Contains("MLTW, enqueueing callback"));
}

// A way for a callback to throw, together with the log text expected after "Unexpected exception
// from ... callback".
struct Raise {
   const char* name;
   std::function<void()> raise;
   std::string logged; // the first line the guard writes
   bool backtrace;     // whether a backtrace follows
};

// Builds a new fault on each call, so the thrower and the expected log text each get their own.
Ref<Orrery::MethodFault> DiskGone()
{
   Ref<Orrery::Fault::SystemError> fault(new Orrery::Fault::SystemError);
   fault->SetFaultMessage("disk gone");
   return Ref<Orrery::MethodFault>(fault.Get());
}

// Lets gtest print the parameter by its name.
std::ostream& operator<<(std::ostream& out, const Raise& r)
{
   return out << r.name;
}

class LocalTaskGroupThrowingCallback : public LocalTaskGroupTest, public ::testing::WithParamInterface<Raise> {};

TEST_P(LocalTaskGroupThrowingCallback, IsLoggedAndTheOtherCallbacksStillRun)
{
   const Raise& r = GetParam();
   Ref<Orrery::MoRef> missing(new Orrery::MoRef("cairn.Task", "T-missing"));
   Ref<TestTask> a = ServedTask();
   Ref<TestTask> b = ServedTask();
   std::mutex mutex;
   std::vector<std::string> calls;
   auto record = [&](const std::string& call) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.push_back(call);
   };
   MultiLocaltaskWrapper wrapper(
      _log.Logger(),
      [&](Orrery::MoRef*, int progress, int, MultiLocaltaskWrapper&) {
         record("progress " + std::to_string(progress));
         // Every callback throws after recording, so each one must be caught inside the wrapper.
         r.raise();
      },
      [&](Orrery::MoRef* task, TaskInfo::State, Orrery::Any*, Orrery::MethodFault*, MultiLocaltaskWrapper&) {
         record("done " + task->GetId());
         r.raise();
      });

   // The missing task's callback throws on this thread; the served task after it is still followed.
   EXPECT_NO_THROW(wrapper.AddTasks(Refs({missing.Get(), RefOf(a.Get()).Get(), RefOf(b.Get()).Get()}).Get()));
   a->SetStateSuccess(nullptr);
   b->SetStateSuccess(nullptr);
   EXPECT_TRUE(wrapper.WaitForCompletion(0));

   std::lock_guard<std::mutex> lock(mutex);
   // Seven callbacks run: three dones (missing, a, b) and four progresses (0 at subscribe and 100
   // at the end, for each of a and b).
   EXPECT_THAT(calls, ElementsAre("done T-missing", "progress 0", "progress 0", "progress 100", "done " + a->GetMoId(),
                                  "progress 100", "done " + b->GetMoId()));
   // Each caught exception is logged at level 4 once with its text and then followed by "Ignoring
   // exception", 7 in all.
   EXPECT_EQ(3u, _log.Writer().Count("Unexpected exception from done callback" + r.logged, 4));
   EXPECT_EQ(4u, _log.Writer().Count("Unexpected exception from progress callback" + r.logged, 4));
   EXPECT_EQ(7u, _log.Writer().Count("Ignoring exception", 4));
   size_t backtraces = 0;
   for (const TestSupport::LoggedLine& line : _log.Writer().Lines()) {
      // rfind with position 0 tests whether the line starts with the backtrace header.
      backtraces += line.message.rfind("Backtrace: \n", 0) == 0 ? 1 : 0;
   }
   // Standard and unknown exceptions get a backtrace, and faults do not.
   EXPECT_EQ(r.backtrace ? 7u : 0u, backtraces);
}

INSTANTIATE_TEST_SUITE_P(
   Exceptions, LocalTaskGroupThrowingCallback,
   ::testing::Values(Raise{"StdException", [] { throw std::runtime_error("boom"); }, ": boom", true},
                     Raise{"Fault", [] { DiskGone()->Throw(); }, ": " + Orrery::FormatObject(DiskGone().Get()), false},
                     Raise{"Unknown", [] { throw 42; }, ": Unknown exception", true}),
   [](const ::testing::TestParamInfo<Raise>& info) { return std::string(info.param.name); });

TEST_F(LocalTaskGroupTest, CallbacksMayUseTheWrapper)
{
   Ref<TestTask> task = ServedTask();
   Ref<TestTask> later = ServedTask();
   Ref<Orrery::MoRef> ref = RefOf(task.Get());
   Ref<Orrery::MoRef> laterRef = RefOf(later.Get());
   std::atomic<TaskInfo::State> seen{TaskInfo::queued};
   std::atomic<bool> waited{false};
   MultiLocaltaskWrapper wrapper(_log.Logger(), [&](Orrery::MoRef* t, TaskInfo::State, Orrery::Any*,
                                                    Orrery::MethodFault*, MultiLocaltaskWrapper& w) {
      // The later task's done callback also runs this lambda, and the test skips it.
      if (t == ref.Get()) {
         // GetState, AddTask and WaitForCompletion are all called from inside a callback on the
         // wrapper passed in.
         seen = w.GetState(t);
         // Adding from a callback works; waiting there ends once no task is active.
         w.AddTask(laterRef.Get());
         later->SetStateSuccess(nullptr);
         waited = w.WaitForCompletion(0);
      }
   });
   wrapper.AddTask(ref.Get());
   task->SetStateSuccess(nullptr);
   EXPECT_TRUE(wrapper.WaitForCompletion(0));
   EXPECT_EQ(TaskInfo::success, seen.load());
   EXPECT_TRUE(waited);
   EXPECT_EQ(TaskInfo::success, wrapper.GetState(laterRef.Get()));
}

TEST_F(LocalTaskGroupTest, DestroyingTheWrapperDropsQueuedCallbacksUnfired)
{
   Ref<TestTask> task = ServedTask();
   // Holds the first progress callback until the test has queued more work behind it.
   BasaltTest::Event entered;
   BasaltTest::Event release;
   std::atomic<int> progressCalls{0};
   std::atomic<int> doneCalls{0};
   std::unique_ptr<MultiLocaltaskWrapper> wrapper;
   wrapper = std::make_unique<MultiLocaltaskWrapper>(
      _log.Logger(),
      [&](Orrery::MoRef*, int, int, MultiLocaltaskWrapper&) {
         ++progressCalls;
         entered.Set();
         release.Wait();
         // Destroys the wrapper from its own callback thread.
         wrapper.reset(); // from inside the callback: the wrapper must not wait for itself
      },
      [&](Orrery::MoRef*, TaskInfo::State, Orrery::Any*, Orrery::MethodFault*, MultiLocaltaskWrapper&) {
         ++doneCalls;
      });
   wrapper->AddTask(RefOf(task.Get()).Get());
   ASSERT_TRUE(entered.Wait());

   task->UpdateProgressPercent(30);
   task->UpdateProgressPercent(60);
   // Together with the two updates, this queues four callbacks behind the blocked one: progress at
   // 30, at 60 and at 100, and the done.
   task->SetStateSuccess(nullptr); // a progress and a done callback
   release.Set();
   // All four queued callbacks are dropped unfired when the wrapper is destroyed.
   ASSERT_TRUE(_log.Writer().WaitFor("MLTW, shutting down, 4 queued callbacks dropped"));

   // The task's callbacks outlive the wrapper and do nothing.
   task->UpdateProgressPercent(90);
   EXPECT_EQ(4u, _log.Writer().Count("MLTW, handling task progress"));
   // Five callbacks were enqueued: the first progress, which fired, plus the four dropped ones;
   // the update to 90 after destruction adds none.
   EXPECT_EQ(5u, _log.Writer().Count("MLTW, enqueueing callback"));
   // Only the subscription progress ran, and the done never did.
   EXPECT_EQ(1, progressCalls.load());
   EXPECT_EQ(0, doneCalls.load());
}

TEST_F(LocalTaskGroupTest, DestroyingTheWrapperWaitsForACallbackInProgressElsewhere)
{
   Ref<TestTask> task = ServedTask();
   Ref<Orrery::MoRef> ref = RefOf(task.Get());
   BasaltTest::Event entered;
   BasaltTest::Event release;
   std::atomic<TaskInfo::State> seen{TaskInfo::queued};
   auto wrapper = std::make_unique<MultiLocaltaskWrapper>(
      _log.Logger(),
      [&](Orrery::MoRef* t, TaskInfo::State, Orrery::Any*, Orrery::MethodFault*, MultiLocaltaskWrapper& w) {
         entered.Set();
         release.Wait();
         seen = w.GetState(t); // the wrapper is still whole here
      });
   wrapper->AddTask(ref.Get());
   task->SetStateSuccess(nullptr);
   ASSERT_TRUE(entered.Wait());

   // Destroying on another thread, so the test can release the callback after the shutdown line
   // appears.
   std::thread destroyer([&] { wrapper.reset(); });
   // The destructor logs the shutdown before the running callback is released, with nothing
   // queued.
   ASSERT_TRUE(_log.Writer().WaitFor("MLTW, shutting down, 0 queued callbacks dropped"));
   release.Set();
   destroyer.join();
   // The callback read the state after shutdown began, so the destructor waited for it.
   EXPECT_EQ(TaskInfo::success, seen.load());
}

TEST_F(LocalTaskGroupTest, DestroyingTheWrapperEndsAWaitWithFalse)
{
   Ref<TestTask> task = ServedTask();
   auto wrapper = std::make_unique<MultiLocaltaskWrapper>(_log.Logger(), _recorder.Done());
   wrapper->AddTask(RefOf(task.Get()).Get());
   MultiLocaltaskWrapper* group = wrapper.get();
   auto waiter = std::async(std::launch::async, [group] { return group->WaitForCompletion(0); });
   ASSERT_TRUE(WaitForWaiter());
   // Destroying the wrapper ends the pending wait with false.
   wrapper.reset();
   EXPECT_FALSE(waiter.get());
   task->SetStateSuccess(nullptr);
   // Ending the task after destruction fires no callback.
   EXPECT_TRUE(_recorder.Events().empty());
}

TEST_F(LocalTaskGroupTest, WaitWithoutTimeoutEndsWhenTheLastTaskEnds)
{
   Ref<TestTask> a = ServedTask();
   Ref<TestTask> b = ServedTask();
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Progress(), _recorder.Done());
   wrapper.AddTasks(Refs({RefOf(a.Get()).Get(), RefOf(b.Get()).Get()}).Get());
   MultiLocaltaskWrapper* group = &wrapper;
   auto waiter = std::async(std::launch::async, [group] { return group->WaitForCompletion(0); });
   ASSERT_TRUE(WaitForWaiter());
   // Callbacks delivered meanwhile wake the waiter without ending its wait.
   a->UpdateProgressPercent(10);
   a->SetStateSuccess(nullptr);
   // Waits until A's end has lowered the active count to 1 while the waiter keeps waiting, and
   // only then ends B.
   ASSERT_TRUE(_log.Writer().WaitFor("MLTW, number of active tasks set to 1"));
   b->SetStateSuccess(nullptr);
   EXPECT_TRUE(waiter.get());
   // Seven events: two at subscribe, A at 10, A's final progress and done, then B's final progress
   // and done.
   EXPECT_EQ(7u, _recorder.Events().size());
}

TEST_F(LocalTaskGroupTest, WaitWithTimeoutEndsWhenTheTaskEndsInTime)
{
   // Replaces the process clock, so time moves only when the test advances it; the timeout is in
   // microseconds, as NowMicros shows.
   Basalt::System::ScopedManualClock clock;
   constexpr int64_t Timeout = 5'000'000;
   Ref<TestTask> task = ServedTask();
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Done());
   wrapper.AddTask(RefOf(task.Get()).Get());
   MultiLocaltaskWrapper* group = &wrapper;
   auto waiter = std::async(std::launch::async, [group] { return group->WaitForCompletion(Timeout); });
   ASSERT_TRUE(WaitForWaiter());
   // One microsecond before the deadline the wait is still open, so the task's end makes it return
   // true.
   clock->Advance(Timeout - 1);
   task->SetStateSuccess(nullptr);
   EXPECT_TRUE(waiter.get());
}

TEST_F(LocalTaskGroupTest, WaitWithTimeoutThrowsOnceTheProcessClockPassesIt)
{
   Basalt::System::ScopedManualClock clock;
   constexpr int64_t Timeout = 5'000'000;
   Ref<TestTask> task = ServedTask();
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Done());
   wrapper.AddTask(RefOf(task.Get()).Get());
   const int64_t start = clock->NowMicros();
   std::atomic<int64_t> thrownAt{0};
   MultiLocaltaskWrapper* group = &wrapper;
   auto waiter = std::async(std::launch::async, [group, &thrownAt]() -> std::string {
      try {
         group->WaitForCompletion(Timeout);
         return "returned";
      } catch (const Basalt::TimeoutException& e) {
         thrownAt = Basalt::System::GetClock()->NowMicros();
         return e.GetMessage();
      }
   });
   ASSERT_TRUE(WaitForWaiter());
   // The clock wakes the waiter before the deadline too; that must not end the wait.
   clock->Advance(Timeout - 1);
   // The clock now reaches start + Timeout, which ends the wait with TimeoutException.
   clock->Advance(1);
   EXPECT_EQ("Operation timed out", waiter.get());
   EXPECT_GE(thrownAt.load(), start + Timeout);

   // The group is still followed: a later wait sees the end.
   task->SetStateSuccess(nullptr);
   EXPECT_TRUE(wrapper.WaitForCompletion(Timeout));
   // The task's reference was never named, hence "unknown"; the timeout did not stop the wrapper
   // from following it.
   EXPECT_THAT(_recorder.Events(), ElementsAre("done unknown success"));
}

TEST_F(LocalTaskGroupTest, TasksAddedAndEndedFromSeveralThreadsAreAllWaitedFor)
{
   // Two threads each add 20 tasks and then end them, so adds and ends from both threads
   // interleave.
   constexpr int PerThread = 20;
   std::vector<Ref<TestTask>> tasks;
   for (int i = 0; i < 2 * PerThread; ++i) {
      tasks.push_back(ServedTask());
   }
   std::atomic<int> done{0};
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Progress(),
                                 [&](Orrery::MoRef*, TaskInfo::State, Orrery::Any*, Orrery::MethodFault*,
                                     MultiLocaltaskWrapper&) { ++done; });
   auto addAndEnd = [&](int first) {
      for (int i = first; i < first + PerThread; ++i) {
         wrapper.AddTask(RefOf(tasks[i].Get()).Get());
      }
      for (int i = first; i < first + PerThread; ++i) {
         tasks[i]->UpdateProgressPercent(50);
         tasks[i]->SetStateSuccess(nullptr);
      }
   };
   std::thread one(addAndEnd, 0);
   std::thread two(addAndEnd, PerThread);
   one.join();
   two.join();
   EXPECT_TRUE(wrapper.WaitForCompletion(0));
   EXPECT_EQ(2 * PerThread, done.load());
   // The last progress after all 40 tasks have ended reports a total of 100; no reference was
   // named, so the task shows as "unknown".
   EXPECT_EQ("progress unknown 100 100", _recorder.Events().back());
}

using LocalTaskGroupDeathTest = LocalTaskGroupTest;

TEST_F(LocalTaskGroupDeathTest, NullArgumentsAreProgrammingErrors)
{
   // A null logger fails an assertion whose message names the expression and the source file.
   EXPECT_DEATH(MultiLocaltaskWrapper(nullptr, _recorder.Done()), "logger != 0.*src/common/multiLocaltaskWrapper");
   MultiLocaltaskWrapper wrapper(_log.Logger(), _recorder.Done());
   EXPECT_DEATH(wrapper.AddTask(nullptr), "taskRef != 0");
   EXPECT_DEATH(wrapper.AddTasks(nullptr), "taskRefs != 0");
   // An array holding a null entry fails the per-element assertion.
   Ref<Orrery::DataArray> withNull = Refs({nullptr});
   EXPECT_DEATH(wrapper.AddTasks(withNull.Get()), "taskRefs->GetAt\\(i\\) != 0");
   EXPECT_DEATH(wrapper.GetState(nullptr), "taskRef != 0");
}

} // namespace
