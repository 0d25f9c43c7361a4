// Groups of Hub tasks watched through a multi-task wrapper on a status monitor of the simulated Hub:
// what the caller hears of each task, what a wait returns, and how the group survives faults of the
// Hub, the link and its own callbacks.

#include "hubMonitorFixture.h"

#include <common/multiTaskWrapper.h>

#include <support/journal.h>

#include <basalt/clock.h>
#include <basalt/exception.h>
#include <drtypes/faults.h>
#include <orrery/faults.h>

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;
using Dr::MultiTaskWrapper;
using TestSupport::Eventually;

constexpr const char* MonitorName = "TaskGroupMonitor";

Ref<Orrery::MoRef> TaskRef(const std::string& id)
{
   return Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.Task", id));
}

Ref<Orrery::DataArray> Refs(const std::vector<Ref<Orrery::MoRef>>& refs)
{
   Ref<Orrery::DataArray> array(new Orrery::DataArray(Orrery::MoRef::StaticType()));
   for (const Ref<Orrery::MoRef>& ref : refs) {
      array->Append(ref.Get());
   }
   return array;
}

std::string FaultName(Orrery::MethodFault* error)
{
   return error == nullptr ? "-" : error->GetType().GetName() + "(" + error->GetFaultMessage() + ")";
}

// What the wrapper told the caller, one line a callback: "progress task-1 50 25" (the task's and
// the group's progress), "done task-1 error orrery.fault.SystemError(full)". Shared with the
// functors, so that a late call finds it intact.
class Heard {
public:
   MultiTaskWrapper::ProgressFunctor Progress()
   {
      return [state = _state](Orrery::MoRef* task, int progress, int total, MultiTaskWrapper&) {
         state->Add("progress " + task->GetId() + " " + std::to_string(progress) + " " + std::to_string(total));
      };
   }
   MultiTaskWrapper::DoneFunctor Done()
   {
      return [state = _state](Orrery::MoRef* task, TaskInfo::State taskState, Orrery::Any*,
                              Orrery::MethodFault* error, MultiTaskWrapper&) {
         state->Add("done " + task->GetId() + " " + TaskInfo::StateName(taskState) + " " + FaultName(error));
      };
   }
   std::vector<std::string> Lines() { return _state->Events(); }
   bool WaitFor(const std::string& line)
   {
      return Eventually([&] { return Count(line) > 0; });
   }
   size_t Count(const std::string& line)
   {
      const std::vector<std::string> lines = Lines();
      return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
   }
   size_t CountStarting(const std::string& prefix)
   {
      const std::vector<std::string> lines = Lines();
      return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
         return line.rfind(prefix, 0) == 0;
      }));
   }

private:
   const std::shared_ptr<TestSupport::Journal> _state = std::make_shared<TestSupport::Journal>();
};

HubSim::TaskStep Progress(int progress)
{
   HubSim::TaskStep step;
   step.progress = progress;
   return step;
}

HubSim::TaskStep Ends(const std::string& state, const std::string& faultType = std::string(),
                      const std::string& message = std::string())
{
   HubSim::TaskStep step;
   step.state = state;
   step.faultType = faultType;
   step.faultMessage = message;
   return step;
}

class TaskGroupTest : public TestSupport::HubMonitorFixture {
protected:
   TaskGroupTest() : HubMonitorFixture(MonitorName)
   {
      Dr::CreateHubStatusMonitor(LoggedIn().Get(), MonitorName, Relogin(), monitor);
   }

   std::string NewTask() { return hub.Hub().CreateTask(std::string()); }
   void Step(const std::string& task, const HubSim::TaskStep& step) { hub.Hub().ApplyTaskStep(task, step); }

   std::unique_ptr<MultiTaskWrapper> Watch(bool withProgress = true)
   {
      return withProgress
                 ? std::make_unique<MultiTaskWrapper>(monitor.Get(), log.Logger(), heard.Progress(), heard.Done())
                 : std::make_unique<MultiTaskWrapper>(monitor.Get(), log.Logger(), heard.Done());
   }

   // The first report of a task added with a progress callback: its progress 0.
   void AwaitFirstReport(const std::string& task, int total = 0)
   {
      ASSERT_TRUE(heard.WaitFor("progress " + task + " 0 " + std::to_string(total)));
   }

   // The task first moves to 10% (total is the group's progress then), then ends: its state and
   // error change in one assignment, which a poll sees whole, so they reach the wrapper in one report.
   void EndInOneReport(const std::string& task, const HubSim::TaskStep& end, const std::string& total)
   {
      Step(task, Progress(10));
      ASSERT_TRUE(heard.WaitFor("progress " + task + " 10 " + total));
      Step(task, end);
   }

   size_t MonitorLinesStarting(const std::string& prefix)
   {
      const std::vector<std::string> messages = monitorLog.Writer().Messages();
      return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
         return message.rfind(prefix, 0) == 0;
      }));
   }

   Heard heard;
};

TEST_F(TaskGroupTest, AnErrorReportedWithItsStateEndsTheTaskWithThatFault)
{
   const std::string first = NewTask();
   const std::string second = NewTask();
   auto wrapper = Watch();
   wrapper->AddTasks(Refs({TaskRef(first), TaskRef(second)}).Get());
   AwaitFirstReport(first);
   AwaitFirstReport(second);
   EndInOneReport(first, Ends("error", "orrery.fault.SystemError", "first broke"), "5");
   ASSERT_TRUE(heard.WaitFor("done " + first + " error orrery.fault.SystemError(first broke)"));
   EndInOneReport(second, Ends("error", "orrery.fault.NotSupported", "second broke"), "55");
   EXPECT_FALSE(wrapper->WaitForCompletion(0));
   EXPECT_EQ(heard.Count("done " + first + " error orrery.fault.SystemError(first broke)"), 1u);
   EXPECT_EQ(heard.Count("done " + second + " error orrery.fault.NotSupported(second broke)"), 1u)
      << ::testing::PrintToString(heard.Lines());
   // The ended task's share becomes 100 before the caller hears that it ended.
   const std::vector<std::string> lines = heard.Lines();
   const auto progress = std::find(lines.begin(), lines.end(), "progress " + first + " 100 50");
   ASSERT_NE(progress, lines.end());
   const auto done =
       std::find(lines.begin(), lines.end(), "done " + first + " error orrery.fault.SystemError(first broke)");
   EXPECT_LT(progress, done);
   EXPECT_EQ(wrapper->GetState(TaskRef(first)), TaskInfo::error);
   EXPECT_TRUE(wrapper->HasError(TaskRef(first)));
   EXPECT_THROW(wrapper->ThrowError(TaskRef(first)), Orrery::Fault::SystemError::Exception);
   // The last failed task in task order is the one thrown.
   EXPECT_THROW(wrapper->ThrowAnyError(), Orrery::Fault::NotSupported::Exception);
   EXPECT_THROW(wrapper->GetState(TaskRef("task-999")), Basalt::NotFoundException);
}

// A task that succeeds without reporting its last progress still weighs 100, and the caller hears
// of that before the task's end.
TEST_F(TaskGroupTest, ASuccessWithoutFinalProgressCountsAsAHundredBeforeItsDone)
{
   const std::string first = NewTask();
   const std::string second = NewTask();
   auto wrapper = Watch();
   wrapper->AddTasks(Refs({TaskRef(first), TaskRef(second)}).Get());
   Step(first, Progress(50));
   ASSERT_TRUE(heard.WaitFor("progress " + first + " 50 25"));
   HubSim::TaskStep success = Ends("success");
   success.finalProgress = false;
   Step(first, success);
   ASSERT_TRUE(heard.WaitFor("done " + first + " success -"));
   const std::vector<std::string> lines = heard.Lines();
   EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
             (std::vector<std::string>{"progress " + first + " 100 50", "done " + first + " success -"}));
}

TEST_F(TaskGroupTest, ATaskThatEndedBeforeItWasAddedEndsAtOnce)
{
   const std::string task = NewTask();
   Step(task, Ends("success"));
   auto wrapper = Watch();
   wrapper->AddTask(TaskRef(task));
   EXPECT_TRUE(wrapper->WaitForCompletion(0));
   EXPECT_EQ(heard.Lines(), (std::vector<std::string>{"progress " + task + " 100 100", "done " + task + " success -"}));
   EXPECT_EQ(wrapper->GetState(TaskRef(task)), TaskInfo::success);
}

// A vanished task is reported with the not-found fault and state running, and counts as ended.
TEST_F(TaskGroupTest, ATaskGoneBeforeOrWhileItIsWatchedEndsNotFound)
{
   const std::string goneBefore = NewTask();
   const std::string goneWhile = NewTask();
   hub.Hub().Delete(goneBefore);
   auto wrapper = Watch();
   wrapper->AddTasks(Refs({TaskRef(goneBefore), TaskRef(goneWhile)}).Get());
   AwaitFirstReport(goneWhile);
   hub.Hub().Delete(goneWhile);
   EXPECT_FALSE(wrapper->WaitForCompletion(0));
   EXPECT_EQ(heard.Count("done " + goneBefore + " running orrery.fault.ManagedObjectNotFound()"), 1u);
   EXPECT_EQ(heard.Count("done " + goneWhile + " running orrery.fault.ManagedObjectNotFound()"), 1u);
   EXPECT_EQ(wrapper->GetState(TaskRef(goneWhile)), TaskInfo::running);
   EXPECT_THROW(wrapper->ThrowAnyError(), Orrery::Fault::ManagedObjectNotFound::Exception);
}

// Whether the adapter carries the poll over to a new connection or the owner logs in again, a task
// that ended (or ended and vanished) while the link was down is heard of once.
TEST_F(TaskGroupTest, TasksEndingWhileTheLinkIsDownAreHeardOfOnce)
{
   const std::string ends = NewTask();
   const std::string vanishes = NewTask();
   auto wrapper = Watch();
   wrapper->AddTasks(Refs({TaskRef(ends), TaskRef(vanishes)}).Get());
   AwaitFirstReport(ends);
   AwaitFirstReport(vanishes);
   ASSERT_TRUE(Eventually([&] { return hub.Hub().GetWaitingPollCount() >= 1; }));
   HoldLogins();
   hub.Hub().DropConnections();
   Step(ends, Ends("success"));
   hub.Hub().SetTaskExpiry(0); // the next task to end is withdrawn at once
   Step(vanishes, Ends("error", "orrery.fault.SystemError", "expired"));
   ASSERT_TRUE(Eventually([&] { return !hub.Hub().Find(vanishes); }));
   AllowLogins();
   EXPECT_FALSE(wrapper->WaitForCompletion(0));
   EXPECT_EQ(heard.Count("done " + ends + " success -"), 1u);
   EXPECT_EQ(heard.CountStarting("done " + vanishes + " "), 1u);
   EXPECT_EQ(heard.CountStarting("done "), 2u);
}

struct PartWayCase {
   const char* name;
   // Sets the fault up; returns the references to add, the failing one among them.
   std::vector<Ref<Orrery::MoRef>> (*prepare)(ConnectionsTest::SimulatedHub& hub,
                                              const std::vector<std::string>& tasks);
};

// A registration failing part-way through AddTasks withdraws the ones made before it: the call adds
// nothing, the error reaches the caller, and the same tasks can be added again.
TEST_F(TaskGroupTest, ARegistrationFailingPartWayAddsNothing)
{
   const PartWayCase cases[] = {
      {"an object whose type has no task information",
       [](ConnectionsTest::SimulatedHub&, const std::vector<std::string>& tasks) {
          return std::vector<Ref<Orrery::MoRef>>{
             TaskRef(tasks[0]), Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.VirtualMachine", "vm-101")),
             TaskRef(tasks[1])};
       }},
      {"the Hub refusing the first registration",
       [](ConnectionsTest::SimulatedHub& simulated, const std::vector<std::string>& tasks) {
          simulated.Hub().FailNextCalls(1, "orrery.fault.InvalidArgument", "refused",
                                        HubSim::CallMatch{"CreateFilter", ""});
          return std::vector<Ref<Orrery::MoRef>>{TaskRef(tasks[0]), TaskRef(tasks[1])};
       }},
   };
   for (const PartWayCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<std::string> tasks{NewTask(), NewTask()};
      Heard local;
      MultiTaskWrapper wrapper(monitor.Get(), log.Logger(), local.Progress(), local.Done());
      EXPECT_THROW(wrapper.AddTasks(Refs(c.prepare(hub, tasks)).Get()), Orrery::MethodFault::Exception);
      EXPECT_THROW(wrapper.GetState(TaskRef(tasks[0])), Basalt::NotFoundException);
      EXPECT_TRUE(wrapper.WaitForCompletion(0));
      wrapper.AddTasks(Refs({TaskRef(tasks[0]), TaskRef(tasks[1])}).Get());
      Step(tasks[0], Ends("success"));
      Step(tasks[1], Ends("success"));
      EXPECT_TRUE(wrapper.WaitForCompletion(0));
      EXPECT_EQ(local.CountStarting("done "), 2u);
   }
}

TEST_F(TaskGroupTest, AddingATaskTwiceIsRefusedBeforeAnythingIsRegistered)
{
   const std::string task = NewTask();
   auto wrapper = Watch();
   EXPECT_THROW(wrapper->AddTasks(Refs({TaskRef(task), TaskRef(task)}).Get()), Basalt::InvalidArgumentException);
   EXPECT_THROW(wrapper->GetState(TaskRef(task)), Basalt::NotFoundException);
   wrapper->AddTask(TaskRef(task));
   EXPECT_THROW(wrapper->AddTask(TaskRef(task)), Basalt::AlreadyExistsException);
}

// Every wait registers a stop callback and takes it back, however it ends; the tasks stay
// registered, so waiting again works.
TEST_F(TaskGroupTest, AWaitEndsOnTimeOutOrMonitorStopAndMayBeRepeated)
{
   const std::string task = NewTask();
   auto wrapper = Watch();
   wrapper->AddTask(TaskRef(task));
   {
      Basalt::System::ScopedManualClock clock;
      auto timedOut = std::async(std::launch::async, [&] { wrapper->WaitForCompletion(5'000'000); });
      // The wait's deadline is taken when it begins: advance until it has passed.
      ASSERT_TRUE(Eventually([&] {
         clock->Advance(1'000'000);
         return timedOut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      }));
      EXPECT_THROW(timedOut.get(), Basalt::TimeoutException);
   }
   Step(task, Progress(40));
   ASSERT_TRUE(heard.WaitFor("progress " + task + " 40 40"));
   Step(task, Ends("success"));
   EXPECT_TRUE(wrapper->WaitForCompletion(0));
   EXPECT_TRUE(wrapper->WaitForCompletion(0)); // at once: the group has ended

   const std::string stopped = NewTask();
   wrapper->AddTask(TaskRef(stopped));
   const size_t waitsBefore = MonitorLinesStarting("Registering stop callback");
   auto waiting = std::async(std::launch::async, [&] { return wrapper->WaitForCompletion(0); });
   ASSERT_TRUE(Eventually([&] { return MonitorLinesStarting("Registering stop callback") == waitsBefore + 1; }));
   monitor->Stop(false);
   EXPECT_THROW(waiting.get(), Dr::Fault::ConnectionDownFault::Exception);
   EXPECT_THROW(wrapper->WaitForCompletion(0), Dr::Fault::ConnectionDownFault::Exception);
   EXPECT_EQ(wrapper->GetState(TaskRef(stopped)), TaskInfo::running);
   // Every wait took its stop callback back, also the one whose callback the stop itself dropped.
   EXPECT_EQ(MonitorLinesStarting("Registering stop callback"), waitsBefore + 2);
   EXPECT_EQ(MonitorLinesStarting("Unregistering stop callback"), waitsBefore + 2);
}

TEST_F(TaskGroupTest, CallbacksMayCallTheWrapperAndTheirExceptionsAreDropped)
{
   const std::string first = NewTask();
   const std::string second = NewTask();
   std::vector<std::string> seen;
   MultiTaskWrapper wrapper(
      monitor.Get(), log.Logger(),
      MultiTaskWrapper::ProgressFunctor([](Orrery::MoRef*, int, int, MultiTaskWrapper&) {
         throw std::runtime_error("progress callback failed");
      }),
      MultiTaskWrapper::DoneFunctor([&](Orrery::MoRef* task, TaskInfo::State, Orrery::Any*, Orrery::MethodFault*,
                                        MultiTaskWrapper& self) {
         seen.push_back(task->GetId() + " " + TaskInfo::StateName(self.GetState(task)));
         if (task->GetId() == first) {
            self.AddTask(TaskRef(second)); // the group grows from inside its own callback
            Step(second, Ends("success"));
         }
         throw std::runtime_error("done callback failed");
      }));
   wrapper.AddTask(TaskRef(first));
   Step(first, Ends("success"));
   EXPECT_TRUE(wrapper.WaitForCompletion(0));
   EXPECT_EQ(seen, (std::vector<std::string>{first + " success", second + " success"}));
   EXPECT_GE(log.Writer().Count("Unexpected exception from progress callback: progress callback failed"), 1u);
   EXPECT_EQ(log.Writer().Count("Unexpected exception from done callback: done callback failed"), 2u);
}

// The destructor waits for a callback in progress, which may still use the wrapper; later reports
// reach nothing.
TEST_F(TaskGroupTest, AWrapperDestroyedWhileACallbackRunsWaitsForIt)
{
   const std::string first = NewTask();
   const std::string second = NewTask();
   TestSupport::Latch entered;
   TestSupport::Latch mayReturn;
   std::atomic<int> doneCalls{0};
   auto wrapper = std::make_unique<MultiTaskWrapper>(
      monitor.Get(), log.Logger(),
      MultiTaskWrapper::DoneFunctor([&](Orrery::MoRef* task, TaskInfo::State, Orrery::Any*, Orrery::MethodFault*,
                                        MultiTaskWrapper& self) {
         ++doneCalls;
         entered.Open();
         mayReturn.Wait();
         EXPECT_EQ(self.GetState(task), TaskInfo::success); // the wrapper is still there
      }));
   wrapper->AddTasks(Refs({TaskRef(first), TaskRef(second)}).Get());
   Step(first, Ends("success"));
   ASSERT_TRUE(entered.Wait());
   std::thread destroyer([&] { wrapper.reset(); });
   Step(second, Ends("success"));
   mayReturn.Open();
   destroyer.join();
   EXPECT_LE(doneCalls, 2);
}

struct ArithmeticCase {
   const char* name;
   int tasks;
   std::vector<std::pair<int, int>> steps; // task index, its progress
   std::vector<int> totals;                // the group's progress after each step
};

TEST_F(TaskGroupTest, TheGroupProgressIsTheTruncatedMeanOfItsTasks)
{
   const ArithmeticCase cases[] = {
      {"one of two half done", 2, {{0, 50}}, {25}},
      {"thirds truncate", 3, {{0, 33}, {1, 34}, {2, 1}}, {11, 22, 22}},
      {"a task going back lowers the total", 2, {{0, 80}, {0, 20}}, {40, 10}},
      {"all done", 3, {{0, 100}, {1, 100}, {2, 100}}, {33, 66, 100}},
   };
   for (const ArithmeticCase& c : cases) {
      SCOPED_TRACE(c.name);
      Heard local;
      MultiTaskWrapper wrapper(monitor.Get(), log.Logger(), local.Progress(), local.Done());
      std::vector<std::string> tasks;
      std::vector<Ref<Orrery::MoRef>> refs;
      for (int i = 0; i < c.tasks; ++i) {
         tasks.push_back(NewTask());
         refs.push_back(TaskRef(tasks.back()));
      }
      wrapper.AddTasks(Refs(refs).Get());
      for (const std::string& task : tasks) {
         ASSERT_TRUE(local.WaitFor("progress " + task + " 0 0"));
      }
      for (size_t i = 0; i < c.steps.size(); ++i) {
         const auto [index, progress] = c.steps[i];
         Step(tasks[index], Progress(progress));
         EXPECT_TRUE(local.WaitFor("progress " + tasks[index] + " " + std::to_string(progress) + " " +
                                   std::to_string(c.totals[i])));
      }
   }
}

// A task added later counts in the divisor from then on.
TEST_F(TaskGroupTest, ATaskAddedLaterLowersTheTotal)
{
   const std::string first = NewTask();
   const std::string later = NewTask();
   auto wrapper = Watch();
   wrapper->AddTask(TaskRef(first));
   Step(first, Progress(60));
   ASSERT_TRUE(heard.WaitFor("progress " + first + " 60 60"));
   wrapper->AddTask(TaskRef(later));
   AwaitFirstReport(later, 30);
}

// A drop in the middle of a large group: every task is heard of once and the total reaches 100.
TEST_F(TaskGroupTest, ADropInTheMiddleOfAHundredTasksLosesAndRepeatsNothing)
{
   constexpr int Count = 100;
   std::vector<std::string> tasks;
   std::vector<Ref<Orrery::MoRef>> refs;
   for (int i = 0; i < Count; ++i) {
      tasks.push_back(NewTask());
      refs.push_back(TaskRef(tasks.back()));
   }
   auto wrapper = Watch();
   wrapper->AddTasks(Refs(refs).Get());
   for (int i = 0; i < Count / 2; ++i) {
      Step(tasks[i], Ends("success"));
   }
   ASSERT_TRUE(Eventually([&] { return hub.Hub().GetWaitingPollCount() >= 1; }));
   HoldLogins();
   hub.Hub().DropConnections();
   for (int i = Count / 2; i < Count; ++i) {
      Step(tasks[i], Progress(50));
      Step(tasks[i], Ends("success"));
   }
   AllowLogins();
   EXPECT_TRUE(wrapper->WaitForCompletion(0));
   for (const std::string& task : tasks) {
      EXPECT_EQ(heard.Count("done " + task + " success -"), 1u) << task;
   }
   EXPECT_EQ(heard.CountStarting("done "), static_cast<size_t>(Count));
   const std::vector<std::string> lines = heard.Lines();
   const auto lastProgress = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& line) {
      return line.rfind("progress ", 0) == 0;
   });
   ASSERT_NE(lastProgress, lines.rend());
   EXPECT_EQ(lastProgress->substr(lastProgress->rfind(' ') + 1), "100");
}

} // namespace
