/*
 * Drives the simulated Hub's property collector over the wire. A fixture logs alice in over TLS
 * and builds a collector proxy on the same adapter. Retrieve and ChangesOf flatten retrieve
 * results and update sets into maps of name to text. The tests cover traversal specs across
 * resource pools and nested folders, refusal of sessions that never logged in, and WaitForUpdates
 * being woken by hub property changes and scripted task steps. Pending waits run through CallAsync
 * while the test thread changes hub state, and each wait resumes from the version the one before
 * it returned.
 */
#include "wireClient.h"

#include <cairn/faults.h>
#include <cairn/sessionManager.h>
#include <cairn/taskInfo.h>
#include <cairn/virtualMachine.h>
#include <orrery/core/propertyCollector.h>

#include <algorithm>
#include <set>
#include <thread>

namespace HubSimTest {
namespace {

using Basalt::Ref;
using PC = Orrery::Core::PropertyCollector;

// A SelectionSpec only names a traversal; the collector resolves the name against the
// TraversalSpecs in the same select set.
Ref<PC::SelectionSpec> Select(const char* name)
{
   return new PC::SelectionSpec(name);
}

// Builds a TraversalSpec that follows path on objects of type, with the fourth argument always
// false, then continues with the named selections in selectSet.
Ref<PC::TraversalSpec> Traverse(const char* name, const char* type, const char* path,
                                std::vector<Ref<PC::SelectionSpec>> selectSet = {})
{
   return new PC::TraversalSpec(name, type, path, false, selectSet);
}

// The Hub over TLS with alice logged in, and its property collector.
class HubCollectorTest : public WireHubTest {
protected:
   // adapter is declared before collector, so it is built first and collector can take
   // adapter.Get(). The login in the body means every test starts with an authenticated session.
   HubCollectorTest() : adapter(HubAdapter()), collector(adapter.Get(), MoRefOf("PropertyCollector", "propertyCollector"))
   {
      Cairn::SessionManager(adapter.Get(), MoRefOf("cairn.SessionManager", "SessionManager")).Login("alice", "wonderland");
   }
   // The adapter is closed explicitly when each test ends.
   ~HubCollectorTest() override { adapter->Close(); }

   // Object identifier -> the string values of path.
   std::map<std::string, std::string> Retrieve(Ref<PC::ObjectSpec> start, const char* type, const char* path)
   {
      // A single PropertySpec asks for one path on objects of the given type, walking outward from
      // start.
      Ref<PC::FilterSpec> spec(new PC::FilterSpec({new PC::PropertySpec(type, {path})}, {start}));
      std::map<std::string, std::string> found;
      Ref<Orrery::DataArray> contents = collector.RetrieveContents(spec.Get());
      // Only objects of the PropertySpec's type come back, so intermediate objects reached by the
      // traversal add no entries.
      for (auto* content : Orrery::Core::ItemsOf<PC::ObjectContent>(contents.Get())) {
         PC::DynamicProperty* property = content->FindProperty(path);
         // The map is keyed by object identifier, and a missing property reads "<unset>". ToString
         // renders an array as one string, which is why the host checks below search it with find.
         found[content->GetObj()->GetId()] = property != nullptr ? property->GetVal()->ToString() : "<unset>";
      }
      return found;
   }

   Ref<Orrery::StubAdapter> adapter;
   PC collector;
};

TEST_F(HubCollectorTest, TheHostsOfAVmAreTheHostsOfTheComputeResourceOwningItsPool)
{
   // The traversal goes from the VM to its resourcePool, then through ResourcePool.owner; only
   // ComputeResource objects are reported.
   auto hostsOf = [&](const char* vm) {
      Ref<PC::ObjectSpec> start(new PC::ObjectSpec(MoRefOf("cairn.VirtualMachine", vm), false,
                                                   {Traverse("VirtualMachine.resourcePool", "cairn.VirtualMachine",
                                                             "resourcePool", {Select("ResourcePool.owner")}),
                                                    Traverse("ResourcePool.owner", "cairn.ResourcePool", "owner")}));
      return Retrieve(start, "cairn.ComputeResource", "host");
   };
   const auto cluster = hostsOf("vm-104"); // in a child pool of cluster-a
   ASSERT_EQ(cluster.size(), 1u);
   EXPECT_EQ(cluster.begin()->first, "cluster-1");
   // The host property is an array rendered as one string, so each host identifier is looked for
   // inside it.
   EXPECT_NE(cluster.begin()->second.find("host-11"), std::string::npos);
   EXPECT_NE(cluster.begin()->second.find("host-12"), std::string::npos);
   const auto standalone = hostsOf("vm-105");
   ASSERT_EQ(standalone.size(), 1u);
   EXPECT_EQ(standalone.begin()->first, "compute-1");
   // With no resource pool the first traversal reaches nothing, so the result is empty.
   EXPECT_TRUE(hostsOf("vm-103").empty()) << "a template has no resource pool";
}

TEST_F(HubCollectorTest, EveryDatastoreIsFoundThroughNestedFolders)
{
   Ref<PC::ObjectSpec> root(new PC::ObjectSpec(MoRefOf("cairn.Folder", "folder-1"), false, {Select("Folder.childEntity")}));
   // Folder.childEntity selects itself, so folders nested at any depth are walked.
   // Datacenter.datastoreFolder leads into datastore folders and back into childEntity. Both
   // traversals live in the root's select set so the Select names can resolve.
   root->SetSelectSet(Ref<Orrery::DataArray>([] {
      auto* set = new Orrery::DataArray(PC::SelectionSpec::StaticType());
      set->Append(Traverse("Folder.childEntity", "cairn.Folder", "childEntity",
                           {Select("Folder.childEntity"), Select("Datacenter.datastoreFolder")}).Get());
      set->Append(Traverse("Datacenter.datastoreFolder", "cairn.Datacenter", "datastoreFolder",
                           {Select("Folder.childEntity")}).Get());
      return set;
   }()).Get());
   const auto datastores = Retrieve(root, "cairn.Datastore", "summary.name");
   const std::map<std::string, std::string> expected = {
      {"datastore-1", "shared-block-1"}, {"datastore-2", "nfs-2"},       {"datastore-3", "local-host-11"},
      {"datastore-4", "local-host-21"},  {"datastore-5", "west-shared"}, {"datastore-6", "local-host-31"},
   };
   // Exact equality requires every datastore to be reached and nothing else to be reported.
   EXPECT_EQ(datastores, expected);
}

TEST_F(HubCollectorTest, TheCollectorRefusesSessionsThatDidNotLogIn)
{
   // A fresh adapter that never logs in, so the collector must refuse it.
   auto stranger = HubAdapter();
   PC strangers(stranger.Get(), MoRefOf("PropertyCollector", "propertyCollector"));
   Ref<PC::FilterSpec> spec(new PC::FilterSpec({new PC::PropertySpec("cairn.HostSystem", {"name"})},
                                               {new PC::ObjectSpec(MoRefOf("cairn.HostSystem", "host-11"))}));
   EXPECT_THROW(strangers.RetrieveContents(spec.Get()), Cairn::Fault::NotAuthenticated::Exception);
   stranger->Close();
}

// The changes of the first object update of set, by property name, as text.
std::map<std::string, std::string> ChangesOf(PC::UpdateSet* set)
{
   // Walks every filter update, object update and change. A later change with the same name
   // overwrites an earlier one, and a null value reads "<unset>".
   std::map<std::string, std::string> changes;
   for (auto* filter : Orrery::Core::ItemsOf<PC::FilterUpdate>(set->GetFilterSet())) {
      for (auto* object : Orrery::Core::ItemsOf<PC::ObjectUpdate>(filter->GetObjectSet())) {
         for (auto* change : Orrery::Core::ItemsOf<PC::Change>(object->GetChangeSet())) {
            changes[change->GetName()] = change->GetVal() != nullptr ? change->GetVal()->ToString() : "<unset>";
         }
      }
   }
   return changes;
}

TEST_F(HubCollectorTest, APendingWaitSeesAControlChange)
{
   Ref<PC::FilterSpec> spec(new PC::FilterSpec({new PC::PropertySpec("cairn.HostSystem", {"runtime.connectionState"})},
                                               {new PC::ObjectSpec(MoRefOf("cairn.HostSystem", "host-11"))}));
   collector.CreateFilter(spec.Get(), true);
   // An empty version asks for the current state of everything the filter covers, here the initial
   // connection state.
   Ref<PC::UpdateSet> initial = collector.WaitForUpdates("");
   EXPECT_EQ(ChangesOf(initial.Get()), (std::map<std::string, std::string>{{"runtime.connectionState", "connected"}}));

   // The wait starts from the initial version, so it blocks until something changes; it runs
   // through CallAsync so this thread can make the change.
   std::future<Outcome> pending = CallAsync(adapter.Get(), collector.GetRef(), PC::WaitForUpdatesMethod(),
                                            {Orrery::Box(initial->GetVersion())});
   hub.SetProperty("host-11", "runtime.connectionState", R"("notResponding")");
   Outcome outcome = pending.get();
   ASSERT_FALSE(outcome.error);
   auto* update = dynamic_cast<PC::UpdateSet*>(outcome.result.Get());
   ASSERT_NE(update, nullptr);
   // Only the changed property is reported, with its new value.
   EXPECT_EQ(ChangesOf(update), (std::map<std::string, std::string>{{"runtime.connectionState", "notResponding"}}));
}

TEST_F(HubCollectorTest, ATasksScriptedProgressArrivesThroughTheCollector)
{
   HubSim::TaskStep step;
   step.progress = 30;
   HubSim::TaskStep done;
   done.state = "success";
   // The first step sets progress to 30 and the second ends the task with success.
   const std::string id = hub.CreateTask("cairn.VirtualMachine.relocate", {step, done});
   Ref<PC::FilterSpec> spec(new PC::FilterSpec({new PC::PropertySpec("cairn.Task", {"info.progress", "info.state"})},
                                               {new PC::ObjectSpec(MoRefOf("cairn.Task", id.c_str()))}));
   collector.CreateFilter(spec.Get(), true);
   std::string version = collector.WaitForUpdates("")->GetVersion();
   std::vector<std::map<std::string, std::string>> seen;
   // Each loop pass that applies a step must produce exactly one update since the previous
   // version.
   while (hub.AdvanceTask(id)) {
      Ref<PC::UpdateSet> update = collector.WaitForUpdates(version);
      version = update->GetVersion();
      seen.push_back(ChangesOf(update.Get()));
   }
   ASSERT_EQ(seen.size(), 2u);
   EXPECT_EQ(seen[0], (std::map<std::string, std::string>{{"info.progress", "30"}}));
   // The final update is expected to carry progress 100 together with state success, although the
   // success step sets only the state.
   EXPECT_EQ(seen[1], (std::map<std::string, std::string>{{"info.progress", "100"}, {"info.state", "success"}}));
}

} // namespace
} // namespace HubSimTest

namespace HubSimTest {
namespace {

TEST_F(HubCollectorTest, EachChangeWakesThePollWaitingForIt)
{
   Ref<PC::FilterSpec> all(new PC::FilterSpec({new PC::PropertySpec("cairn.VirtualMachine", {"name"})},
                                              {new PC::ObjectSpec(MoRefOf("cairn.VirtualMachine", "vm-102"))}));
   collector.RetrieveContents(all.Get());
   Ref<PC::FilterSpec> spec(new PC::FilterSpec({new PC::PropertySpec("cairn.VirtualMachine", {"runtime.powerState"})},
                                               {new PC::ObjectSpec(MoRefOf("cairn.VirtualMachine", "vm-101"))}));
   collector.CreateFilter(spec.Get(), true);
   std::string version = collector.WaitForUpdates("")->GetVersion();
   const char* const states[] = {"poweredOff", "poweredOn"};
   for (int i = 0; i < 20; ++i) {
      SCOPED_TRACE(i);
      std::future<Outcome> pending =
         CallAsync(adapter.Get(), collector.GetRef(), PC::WaitForUpdatesMethod(), {Orrery::Box(version)});
      // Spins until the hub counts a parked poll, so the change below happens after the wait is
      // waiting. This makes the test check a wakeup, not a change that was already pending.
      while (hub.GetWaitingPollCount() == 0) {
         std::this_thread::yield();
      }
      hub.SetPropertyValue("vm-101", "runtime.powerState",
                           Orrery::MakeEnumValue(Cairn::MachineRuntime::PowerStateType(), states[i % 2]).Get());
      // A bounded wait turns a lost wakeup into a failure instead of a hang.
      ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      Outcome outcome = pending.get();
      ASSERT_FALSE(outcome.error);
      auto* update = dynamic_cast<PC::UpdateSet*>(outcome.result.Get());
      ASSERT_NE(update, nullptr);
      EXPECT_EQ(ChangesOf(update), (std::map<std::string, std::string>{{"runtime.powerState", states[i % 2]}}));
      // The next round waits from this version, so it only sees later changes.
      version = update->GetVersion();
   }
}

} // namespace
} // namespace HubSimTest
