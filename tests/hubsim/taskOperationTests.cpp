// Tasks that clients start on virtual machines and folders over loopback TLS, driven by the
// manual clock: their scripts, faults, cancellation, effects on the inventory and expiry.
#include "wireClient.h"

#include <hubsim/controlConsole.h>

#include <cairn/faults.h>
#include <cairn/sessionManager.h>
#include <cairn/task.h>
#include <cairn/taskInfo.h>
#include <cairn/virtualMachine.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/faults.h>

#include <support/threadWaits.h>

#include <basalt/clock.h>

#include <functional>
#include <set>

namespace HubSimTest {
namespace {

using Basalt::Ref;
using Cairn::TaskInfo;
using PC = Orrery::Core::PropertyCollector;

// The manual clock counts in microseconds.
constexpr int64_t Second = 1'000'000;

// What an update set tells, one line per change: "enter vm-1", "leave task-2", "missing task-2",
// "task-1 info.progress=50".
std::set<std::string> EventsOf(PC::UpdateSet* set)
{
   // A set, so the order of changes within one update does not matter to the comparisons.
   std::set<std::string> events;
   for (auto* filter : Orrery::Core::ItemsOf<PC::FilterUpdate>(set->GetFilterSet())) {
      for (auto* object : Orrery::Core::ItemsOf<PC::ObjectUpdate>(filter->GetObjectSet())) {
         const std::string& id = object->GetObj()->GetId();
         // Enter and leave are listed by id alone; only a modified object's changes become "id
         // path=value" lines below.
         if (object->GetKind() != PC::ObjectUpdate::modify) {
            events.insert((object->GetKind() == PC::ObjectUpdate::enter ? "enter " : "leave ") + id);
         }
         for (auto* change : Orrery::Core::ItemsOf<PC::Change>(object->GetChangeSet())) {
            if (object->GetKind() == PC::ObjectUpdate::modify) {
               // A change that carries no value, such as a removed property, prints as <unset>.
               events.insert(id + " " + change->GetName() + "=" + (change->GetVal() ? change->GetVal()->ToString() : "<unset>"));
            }
         }
      }
      for (auto* missing : Orrery::Core::ItemsOf<PC::MissingObject>(filter->GetMissingSet())) {
         events.insert("missing " + missing->GetObj()->GetId());
      }
   }
   return events;
}

// The Hub over TLS with alice logged in, on the manual clock.
class TaskOperationTest : public WireHubTest {
protected:
   TaskOperationTest() : adapter(HubAdapter()), collector(adapter.Get(), MoRefOf("PropertyCollector", "propertyCollector"))
   {
      // Done in the constructor, after the clock member is set up, so every test starts in a
      // session.
      Cairn::SessionManager(adapter.Get(), MoRefOf("cairn.SessionManager", "SessionManager")).Login("alice", "wonderland");
   }
   ~TaskOperationTest() override { adapter->Close(); }

public:
   // Public so the OperationCase lambdas, which are free code taking a TaskOperationTest&, can
   // start tasks through them.
   Cairn::VirtualMachine Vm(const char* id) { return Cairn::VirtualMachine(adapter.Get(), MoRefOf("cairn.VirtualMachine", id)); }
   Cairn::Folder Folder(const char* id) { return Cairn::Folder(adapter.Get(), MoRefOf("cairn.Folder", id)); }

protected:

   // Reads the task's info from the Hub's own object, not over the wire, so a step shows here as
   // soon as the Hub applies it.
   Ref<TaskInfo> Info(Orrery::MoRef* task) { return Ref<TaskInfo>(dynamic_cast<TaskInfo*>(hub.Find(task->GetId())->Get("info").Get())); }
   std::string Text(const std::string& moId, const char* path)
   {
      Ref<Orrery::Any> value = hub.Find(moId)->Get(path);
      // A property with no value prints as <unset>.
      return value ? value->ToString() : "<unset>";
   }
   // Moves the clock on and waits until the task's step that was due has shown.
   void AdvanceUntil(int64_t micros, Orrery::MoRef* task, const std::function<bool(TaskInfo&)>& shown)
   {
      // The clock moves at once, but the step reaches the task's info only later, so the check
      // waits with Eventually.
      clock->Advance(micros);
      ASSERT_TRUE(TestSupport::Eventually([&] { return shown(*Info(task)); }));
   }
   void AdvanceToProgress(int64_t micros, Orrery::MoRef* task, int progress)
   {
      AdvanceUntil(micros, task, [progress](TaskInfo& info) { return info.GetProgress() == progress; });
   }
   void AdvanceToEnd(int64_t micros, Orrery::MoRef* task)
   {
      AdvanceUntil(micros, task, [](TaskInfo& info) {
         return info.GetState() == TaskInfo::success || info.GetState() == TaskInfo::error;
      });
   }
   size_t RecentTaskCount()
   {
      auto* recent = dynamic_cast<Orrery::DataArray*>(hub.Find("TaskManager")->Get("recentTask").Get());
      // The Hub may have no recent task list at all; that counts as none.
      return recent != nullptr ? recent->GetLength() : 0;
   }
   Ref<Orrery::MoRef> Filter(const char* type, const char* id, std::vector<std::string> paths)
   {
      Ref<PC::FilterSpec> spec(new PC::FilterSpec({new PC::PropertySpec(type, std::move(paths))},
                                                  {new PC::ObjectSpec(MoRefOf(type, id))}));
      // Every filter goes through the one collector, so a single WaitForUpdates collects the
      // changes from all of them.
      return collector.CreateFilter(spec.Get(), true);
   }

   // Declared before adapter, so the manual clock is in place before the login in the constructor
   // runs.
   Basalt::System::ScopedManualClock clock;
   Ref<Orrery::StubAdapter> adapter;
   PC collector;
};

struct OperationCase {
   const char* name;
   // Starts the task through the test's stubs and returns the new task's reference.
   std::function<Ref<Orrery::MoRef>(TaskOperationTest&)> start;
   // The description id that the task's info must show.
   const char* descriptionId;
   // What the inventory holds after success, as "moid path" -> text in the value (an item of a
   // list); "<new>" in a key names the result.
   std::map<std::string, std::string> after;
};

// Listings, and so ctest's test names, show the case instead of its bytes.
void PrintTo(const OperationCase& c, std::ostream* out)
{
   *out << c.name;
}

// Runs the fixture once for each OperationCase given below.
class OperationTest : public TaskOperationTest, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(OperationTest, TheTaskFollowsTheDefaultScriptOnTheClockAndChangesTheInventoryWhenItSucceeds)
{
   const OperationCase& operation = GetParam();
   Ref<Orrery::MoRef> task = operation.start(*this);
   ASSERT_TRUE(task);
   EXPECT_EQ(task->GetMoType(), "cairn.Task");
   Ref<TaskInfo> info = Info(task.Get());
   EXPECT_EQ(info->GetState(), TaskInfo::running);
   EXPECT_EQ(info->GetProgress(), 0);
   EXPECT_EQ(info->GetDescriptionId(), operation.descriptionId);
   auto* recent = dynamic_cast<Orrery::DataArray*>(hub.Find("TaskManager")->Get("recentTask").Get());
   ASSERT_NE(recent, nullptr);
   // The new task is the last one in the Hub's list of recent tasks.
   EXPECT_EQ(dynamic_cast<Orrery::MoRef*>(recent->GetItem(recent->GetLength() - 1))->GetId(), task->GetId());

   // The default script's first step is due at one second. After 999,999 µs the step has not
   // shown; the next microsecond brings it to 1,000,000 µs, when progress becomes 50.
   clock->Advance(Second - 1);
   AdvanceToProgress(1, task.Get(), 50);
   EXPECT_EQ(Info(task.Get())->GetState(), TaskInfo::running);
   // Halfway through, none of the values in after may be in the inventory yet. Keys on <new> are
   // skipped: there is no result object yet.
   for (const auto& [where, value] : operation.after) {
      const std::string moId = where.substr(0, where.find(' '));
      if (moId != "<new>") {
         EXPECT_EQ(Text(moId, where.substr(where.find(' ') + 1).c_str()).find(value), std::string::npos)
            << where << " changed early";
      }
   }
   // One more second reaches the default script's end, two seconds in all.
   AdvanceToEnd(Second, task.Get());
   info = Info(task.Get());
   EXPECT_EQ(info->GetState(), TaskInfo::success);
   EXPECT_EQ(info->GetProgress(), 100);
   auto* result = dynamic_cast<Orrery::MoRef*>(info->GetResult());
   for (const auto& [where, value] : operation.after) {
      std::string moId = where.substr(0, where.find(' '));
      // <new> is replaced by the id of the machine the task made.
      if (moId == "<new>") {
         ASSERT_NE(result, nullptr);
         moId = result->GetId();
      }
      EXPECT_NE(Text(moId, where.substr(where.find(' ') + 1).c_str()).find(value), std::string::npos) << where;
   }
}

// The last argument names each test by its case, such as EveryKind/OperationTest.PowerOn/Register.
INSTANTIATE_TEST_SUITE_P(
   EveryKind, OperationTest,
   ::testing::Values(
      OperationCase{"PowerOn", [](TaskOperationTest& t) { return t.Vm("vm-105").PowerOn(); },
                    "cairn.VirtualMachine.powerOn", {{"vm-105 runtime.powerState", "poweredOn"}}},
      OperationCase{"PowerOff", [](TaskOperationTest& t) { return t.Vm("vm-101").PowerOff(); },
                    "cairn.VirtualMachine.powerOff", {{"vm-101 runtime.powerState", "poweredOff"}}},
      OperationCase{"Relocate",
                    [](TaskOperationTest& t) {
                       return t.Vm("vm-101").Relocate(MoRefOf("cairn.HostSystem", "host-12").Get(),
                                                      MoRefOf("cairn.Datastore", "datastore-2").Get());
                    },
                    "cairn.VirtualMachine.relocate",
                    {{"vm-101 runtime.host", "'cairn.HostSystem:host-12'"}, {"vm-101 datastore", "'cairn.Datastore:datastore-2'"}}},
      OperationCase{"Register",
                    [](TaskOperationTest& t) {
                       return t.Folder("folder-3").RegisterMachine("[shared-block-1] db-09/db-09.cfg", "db-09",
                                                                   MoRefOf("cairn.ResourcePool", "pool-1").Get(),
                                                                   MoRefOf("cairn.HostSystem", "host-11").Get());
                    },
                    "cairn.Folder.register",
                    {{"<new> name", "db-09"},
                     {"<new> parent", "'cairn.Folder:folder-3'"},
                     {"<new> config.files.vmPathName", "[shared-block-1] db-09/db-09.cfg"},
                     {"<new> runtime.powerState", "poweredOff"},
                     {"<new> runtime.host", "'cairn.HostSystem:host-11'"},
                     {"<new> resourcePool", "'cairn.ResourcePool:pool-1'"}}}),
   [](const ::testing::TestParamInfo<OperationCase>& info) { return std::string(info.param.name); });

TEST_F(TaskOperationTest, ARegisteredMachineEntersAFilterThatFollowsItsFolder)
{
   // The traversal goes from folder-3 through childEntity, so a machine is only seen once it is
   // listed there.
   Ref<PC::ObjectSpec> start(new PC::ObjectSpec(MoRefOf("cairn.Folder", "folder-3"), true,
                                                {new PC::TraversalSpec("children", "cairn.Folder", "childEntity", false, {})}));
   Ref<PC::FilterSpec> spec(new PC::FilterSpec({new PC::PropertySpec("cairn.VirtualMachine", {"name"})}, {start}));
   collector.CreateFilter(spec.Get(), true);
   const std::string version = collector.WaitForUpdates("")->GetVersion();

   Ref<Orrery::MoRef> task = Folder("folder-3").RegisterMachine("[shared-block-1] app-07/app-07.cfg", "app-07");
   // No script is set, so the default applies: two seconds to the end.
   AdvanceToEnd(2 * Second, task.Get());
   const std::string vmId = dynamic_cast<Orrery::MoRef*>(Info(task.Get())->GetResult())->GetId();
   // The first answer gave the folder's existing machines, so the only event now is the new
   // machine entering.
   EXPECT_EQ(EventsOf(collector.WaitForUpdates(version).Get()), (std::set<std::string>{"enter " + vmId}));
   EXPECT_NE(Text("folder-3", "childEntity").find(vmId), std::string::npos);
}

TEST_F(TaskOperationTest, AScriptSetForOneMachineFailsItsNextPowerOnWithTheFaultAndNoOtherTask)
{
   HubSim::TaskStep first;
   // Each step sets a progress and lasts one second. The last one ends the task as an error with
   // the given fault.
   first.progress = 20;
   first.durationMicros = Second;
   HubSim::TaskStep second = first;
   second.progress = 60;
   HubSim::TaskStep failed;
   failed.state = "error";
   failed.faultType = "cairn.fault.InvalidState";
   failed.faultMessage = "the machine is locked";
   failed.durationMicros = Second;
   // The script is tied to the next PowerOn of vm-105 only.
   hub.SetNextTaskScript(HubSim::Hub::PowerOnKind, "vm-105", {first, second, failed});

   // Started first, so the script going to vm-105 shows it is chosen by machine, not by the order
   // of calls.
   Ref<Orrery::MoRef> other = Vm("vm-102").PowerOn();
   Ref<Orrery::MoRef> task = Vm("vm-105").PowerOn();
   Filter("cairn.Task", task->GetId().c_str(), {"info.progress", "info.state"});
   std::string version = collector.WaitForUpdates("")->GetVersion();
   std::vector<std::set<std::string>> seen;
   // One second per step: after one second progress is 20, after two it is 60. Each answer's
   // version feeds the next poll, so every update set is seen once.
   for (int progress : {20, 60}) {
      AdvanceToProgress(Second, task.Get(), progress);
      Ref<PC::UpdateSet> update = collector.WaitForUpdates(version);
      version = update->GetVersion();
      seen.push_back(EventsOf(update.Get()));
   }
   AdvanceToEnd(Second, task.Get());
   seen.push_back(EventsOf(collector.WaitForUpdates(version).Get()));
   const std::string id = task->GetId();
   EXPECT_EQ(seen, (std::vector<std::set<std::string>>{
                      {id + " info.progress=20"}, {id + " info.progress=60"}, {id + " info.state=error"}}));
   Ref<TaskInfo> info = Info(task.Get());
   ASSERT_NE(dynamic_cast<Cairn::Fault::InvalidState*>(info->GetError()), nullptr);
   EXPECT_EQ(info->GetError()->GetFaultMessage(), "the machine is locked");
   // The error step sets no progress, so the last one stays.
   EXPECT_EQ(info->GetProgress(), 60);
   EXPECT_EQ(Text("vm-105", "runtime.powerState"), "poweredOff") << "a failed power on changes nothing";
   EXPECT_EQ(Info(other.Get())->GetState(), TaskInfo::success) << "the other machine's task followed the default";

   Ref<Orrery::MoRef> again = Vm("vm-105").PowerOn();
   AdvanceToEnd(2 * Second, again.Get());
   EXPECT_EQ(Info(again.Get())->GetState(), TaskInfo::success) << "a script is for the next task only";
   EXPECT_EQ(Text("vm-105", "runtime.powerState"), "poweredOn");
}

TEST_F(TaskOperationTest, AScriptForTheMachineGoesBeforeOneForEveryMachine)
{
   // The empty machine sets a script for every power off. The vm-104 script is set after it, but
   // wins by being for that machine, not by coming later.
   hub.SetNextTaskScript(HubSim::Hub::PowerOffKind, "", HubSim::TaskScriptFromJson(R"([{"seconds": 5, "state": "success"}])"));
   hub.SetNextTaskScript(HubSim::Hub::PowerOffKind, "vm-104",
                         HubSim::TaskScriptFromJson(R"([{"seconds": 3, "state": "success"}])"));
   Ref<Orrery::MoRef> own = Vm("vm-104").PowerOff();
   Ref<Orrery::MoRef> any = Vm("vm-101").PowerOff();
   // At three seconds vm-104's own script has ended while vm-101, on the five-second script, is
   // still running.
   AdvanceToEnd(3 * Second, own.Get());
   EXPECT_EQ(Info(any.Get())->GetState(), TaskInfo::running);
   // Two more seconds make five, and vm-101's task ends too.
   AdvanceToEnd(2 * Second, any.Get());
   EXPECT_EQ(Text("vm-101", "runtime.powerState"), "poweredOff");
}

TEST_F(TaskOperationTest, ASuccessWithoutAFinalProgressKeepsTheProgressItHad)
{
   // finalProgress false keeps success from setting progress to 100, so it stays at 30.
   hub.SetNextTaskScript(HubSim::Hub::RelocateKind, "",
                         HubSim::TaskScriptFromJson(R"([{"seconds": 1, "progress": 30},
                                                        {"seconds": 1, "state": "success", "finalProgress": false}])"));
   const std::string datastores = Text("vm-104", "datastore");
   // A null datastore moves only the host.
   Ref<Orrery::MoRef> task = Vm("vm-104").Relocate(MoRefOf("cairn.HostSystem", "host-11").Get(), nullptr);
   AdvanceToProgress(Second, task.Get(), 30);
   AdvanceToEnd(Second, task.Get());
   EXPECT_EQ(Info(task.Get())->GetState(), TaskInfo::success);
   EXPECT_EQ(Info(task.Get())->GetProgress(), 30);
   EXPECT_EQ(Text("vm-104", "runtime.host"), "'cairn.HostSystem:host-11'");
   EXPECT_EQ(Text("vm-104", "datastore"), datastores) << "no datastore given: it stays";
}

TEST_F(TaskOperationTest, CancellingThroughTheTaskStubEndsTheTaskAndDropsItsEffect)
{
   Ref<Orrery::MoRef> task = Vm("vm-101").PowerOff();
   AdvanceToProgress(Second, task.Get(), 50);
   // Cancelled halfway through the default script, after its 50 step.
   Cairn::TaskStub(adapter.Get(), task.Get()).Cancel();
   Ref<TaskInfo> info = Info(task.Get());
   EXPECT_EQ(info->GetState(), TaskInfo::error);
   EXPECT_TRUE(info->GetCancelled());
   EXPECT_NE(dynamic_cast<Orrery::Fault::RequestCanceled*>(info->GetError()), nullptr);
   // An ended task cannot be cancelled again.
   EXPECT_THROW(Cairn::TaskStub(adapter.Get(), task.Get()).Cancel(), Cairn::Fault::InvalidState::Exception);

   // A later step would have shown by now: the script ended with the task.
   Ref<Orrery::MoRef> later = Vm("vm-102").PowerOff();
   // Two more seconds pass the point where the cancelled task's next step would have come.
   AdvanceToEnd(2 * Second, later.Get());
   EXPECT_EQ(Info(task.Get())->GetState(), TaskInfo::error);
   EXPECT_EQ(Info(task.Get())->GetProgress(), 50);
   // The power off did not take effect, so the machine is still on.
   EXPECT_EQ(Text("vm-101", "runtime.powerState"), "poweredOn");
}

TEST_F(TaskOperationTest, AnEndedTaskExpiresFromTheRecentListAndItsFilterSeesItGone)
{
   // The expiry is counted from the task's end. The end shows at two seconds; the task is still
   // there at 29.999999 seconds later and gone a microsecond after that.
   hub.SetTaskExpiry(30 * Second);
   Ref<Orrery::MoRef> task = Vm("vm-102").PowerOff();
   AdvanceToEnd(2 * Second, task.Get());
   // Both filters are made after the end, so the first answer already holds the ended task.
   Filter("cairn.Task", task->GetId().c_str(), {"info.state"});
   Filter("cairn.TaskManager", "TaskManager", {"recentTask"});
   const std::string version = collector.WaitForUpdates("")->GetVersion();

   clock->Advance(30 * Second - 1);
   EXPECT_TRUE(hub.Find(task->GetId()));
   clock->Advance(1);
   Ref<PC::UpdateSet> update = collector.WaitForUpdates(version);
   std::set<std::string> events = EventsOf(update.Get());
   // The task's departure and the recent list's change may come in two update sets, so one more
   // poll collects the second if it is missing.
   if (events.size() < 2) {
      std::set<std::string> more = EventsOf(collector.WaitForUpdates(update->GetVersion()).Get());
      events.insert(more.begin(), more.end());
   }
   // The task is reported gone exactly once, either as leaving the filter or as a missing object.
   EXPECT_EQ(events.count("leave " + task->GetId()) + events.count("missing " + task->GetId()), 1u);
   EXPECT_FALSE(hub.Find(task->GetId()));
   EXPECT_EQ(RecentTaskCount(), 0u);
   // Once expired, the task object no longer exists, so the call fails as not found instead of
   // InvalidState.
   EXPECT_THROW(Cairn::TaskStub(adapter.Get(), task.Get()).Cancel(), Orrery::Fault::ManagedObjectNotFound::Exception);
}

TEST_F(TaskOperationTest, ArgumentsThatNameNothingFittingAreRefusedBeforeATaskStarts)
{
   // In order: an unknown host; no host, with a host given as the datastore; an empty path; a host
   // given where the resource pool goes.
   const std::function<void()> calls[] = {
      [&] { Vm("vm-101").Relocate(MoRefOf("cairn.HostSystem", "host-99").Get(), nullptr); },
      [&] { Vm("vm-101").Relocate(nullptr, MoRefOf("cairn.HostSystem", "host-11").Get()); },
      [&] { Folder("folder-3").RegisterMachine("", "nameless"); },
      [&] { Folder("folder-3").RegisterMachine("[shared-block-1] x/x.cfg", "x", MoRefOf("cairn.HostSystem", "host-11").Get()); },
   };
   for (size_t i = 0; i < std::size(calls); ++i) {
      SCOPED_TRACE(i);
      EXPECT_THROW(calls[i](), Orrery::Fault::InvalidArgument::Exception);
   }
   // None of the refused calls left a task behind.
   EXPECT_EQ(RecentTaskCount(), 0u);
}

TEST_F(HubTest, ScriptsThatDoNotFitAreRefusedWhenTheyAreSet)
{
   // In order: not a list; progress above 100; negative progress; progress as text; negative
   // seconds; an unknown state; an unknown fault; an unknown key; an item that is not an object.
   const char* const texts[] = {
      R"({"progress": 10})",
      R"([{"progress": 101}])",
      R"([{"progress": -2}])",
      R"([{"progress": "half"}])",
      R"([{"seconds": -1}])",
      R"([{"state": "done"}])",
      R"([{"fault": "cairn.NoSuchFault"}])",
      R"([{"colour": "red"}])",
      R"([7])",
   };
   for (const char* text : texts) {
      SCOPED_TRACE(text);
      EXPECT_THROW(HubSim::TaskScriptFromJson(text), Basalt::InvalidArgumentException);
   }
   HubSim::TaskStep over;
   over.progress = 101;
   // The checks also apply to steps built in code, not only to JSON.
   EXPECT_THROW(hub.SetNextTaskScript(HubSim::Hub::PowerOnKind, "", {over}), Basalt::InvalidArgumentException);
   EXPECT_THROW(hub.ApplyTaskStep(hub.CreateTask(""), over), Basalt::InvalidArgumentException);
   // clone is not a kind of task the Hub knows.
   EXPECT_THROW(hub.SetNextTaskScript("clone", "", {}), Basalt::InvalidArgumentException);
   HubSim::TaskStep unfit;
   unfit.state = "success";
   unfit.resultJson = R"({"without": "a type"})";
   // A success result must name its type.
   EXPECT_THROW(hub.SetNextTaskScript(HubSim::Hub::PowerOnKind, "", {unfit}), Basalt::InvalidArgumentException);
   // An unknown machine is not found, rather than an invalid argument.
   EXPECT_THROW(hub.SetNextTaskScript(HubSim::Hub::PowerOnKind, "vm-999", {}), Basalt::NotFoundException);
}

TEST_F(HubTest, AddedObjectsJoinTheListOfTheirParentThatHoldsTheirKind)
{
   // AddObject takes the type, the parent, a name and optional JSON properties. The type without
   // its cairn. prefix is accepted, and the returned id is the new object's.
   const std::string vm = hub.AddObject("VirtualMachine", "folder-3", "added-01",
                                        R"({"runtime": {"connectionState": "connected", "powerState": "poweredOn"}})");
   EXPECT_EQ(hub.Find(vm)->GetType().GetName(), "cairn.VirtualMachine");
   EXPECT_EQ(hub.Find(vm)->Get("parent")->ToString(), "'cairn.Folder:folder-3'");
   EXPECT_NE(hub.Find("folder-3")->Get("childEntity")->ToString().find(vm), std::string::npos);
   // The returned id follows the Hub's own id form, not the name given.
   const std::string host = hub.AddObject("cairn.HostSystem", "cluster-1", "esx-13");
   EXPECT_EQ(host.rfind("host-", 0), 0u);
   EXPECT_NE(hub.Find("cluster-1")->Get("host")->ToString().find(host), std::string::npos);
   // The added host counts in the inventory summary by its full type name.
   EXPECT_EQ(hub.GetInventorySummary()["cairn.HostSystem"], 6u);

   EXPECT_THROW(hub.AddObject("VirtualMachine", "folder-99", "x"), Basalt::NotFoundException);
   // The parent exists but holds no list for machines.
   EXPECT_THROW(hub.AddObject("VirtualMachine", "datastore-1", "x"), Basalt::InvalidArgumentException);
   EXPECT_THROW(hub.AddObject("Nothing", "folder-3", "x"), Basalt::InvalidArgumentException);
   EXPECT_THROW(hub.AddObject("VirtualMachine", "folder-3", "x", R"({"colour": 1})"), Basalt::InvalidArgumentException);
   // The properties must be a JSON object.
   EXPECT_THROW(hub.AddObject("VirtualMachine", "folder-3", "x", "[1]"), Basalt::InvalidArgumentException);
}

TEST_F(HubTest, TheConsoleSetsScriptsAndExpiryAndAddsObjects)
{
   HubSim::ControlConsole console(hub);
   // "kind@machine" ties the script to one machine; a kind alone, as in the next line, covers
   // every machine.
   EXPECT_EQ(console.Execute(R"(task script powerOn@vm-105 [{"seconds": 1, "progress": 40}])"), "ok");
   EXPECT_EQ(console.Execute(R"(task script register [{"state": "error"}])"), "ok");
   EXPECT_EQ(console.Execute("task script clone []").rfind("error: Not a kind of task", 0), 0u);
   EXPECT_EQ(console.Execute("task script powerOn [{\"progress\": 120}]").rfind("error: ", 0), 0u);
   EXPECT_EQ(console.Execute("task expiry 5"), "ok");
   EXPECT_EQ(console.Execute("task expiry soon"), "error: seconds must be a number: soon");

   // task create replies with the new task's id.
   const std::string id = console.Execute("task create");
   EXPECT_EQ(console.Execute("task progress " + id + " 40"), "ok");
   EXPECT_EQ(console.Execute("task progress " + id + " 101"), "error: A progress above 100: 101");
   // succeed-keep ends the task as a success without setting progress to 100, as the next two
   // checks show.
   EXPECT_EQ(console.Execute("task succeed-keep " + id), "ok");
   EXPECT_EQ(hub.Find(id)->Get("info.progress")->ToString(), "40");
   EXPECT_EQ(hub.Find(id)->Get("info.state")->ToString(), "success");

   // add takes the type, the parent, a name and JSON properties, and replies with the new object's
   // id.
   const std::string added = console.Execute(R"(add Datastore folder-8 san-9 {"summary": {"name": "san-9"}})");
   ASSERT_TRUE(hub.Find(added)) << added;
   EXPECT_EQ(hub.Find(added)->Get("summary.name")->ToString(), "san-9");
   EXPECT_EQ(console.Execute("add Datastore"), "error: missing parent");
}

} // namespace
} // namespace HubSimTest
