/*
 * Tests Dr::HubBrowser against the simulated Hub that HubFixture serves: the default inventory, a
 * small edge fixture and a generated inventory. Answers turns each browser query's output into one
 * line of text. A table of Question rows can then hold the expected results, and the loop over it
 * bounds how many hub calls each question makes. Other tests script the property collector's
 * reply, change or delete simulated objects, stop the SOAP side or make reads fail. They then
 * check what the browser returns and what it logs. Death tests check that empty inputs and a type
 * mismatch end the process.
 */
#include "inventoryFixture.h"

#include <common/hubBrowser.h>

#include <common/multiPropertyGetter.h>
#include <hubsim/controlConsole.h>
#include <hubsim/fixtureGenerator.h>
#include <hubsim/servedObject.h>

#include <orrery/faults.h>

#include <functional>
#include <sstream>

namespace {

using namespace InventoryTest;
using Dr::HubBrowser;

// A ref to a resource pool by id, for the pool-keyed queries.
Ref<MoRef> Pool(const std::string& id) { return new MoRef("cairn.ResourcePool", id); }

// Joins the ids with single spaces in array order; an empty array gives "".
std::string Ids(const Orrery::DataArray& refs)
{
   std::string text;
   for (auto* ref : PC::ItemsOf<MoRef>(&refs)) {
      text += (text.empty() ? "" : " ") + ref->GetId();
   }
   return text;
}

// Same joining for a set, in the set's own iteration order.
std::string Ids(const HubBrowser::MoRefSet& refs)
{
   std::string text;
   for (const auto& ref : refs) {
      text += (text.empty() ? "" : " ") + ref->GetId();
   }
   return text;
}

// "-" keeps an absent reference visible in the line instead of dropping the field.
std::string IdOrDash(const MoRef* ref) { return ref != nullptr ? ref->GetId() : "-"; }

// Each question's answer in one line of text, so that a table can hold what the default
// inventory must give.
class Answers {
public:
   explicit Answers(HubBrowser& browser) : _browser(browser) {}

   // Per machine: id, name, parent id, pool id or "-", path; entries are joined by "; " in map
   // order. A template without a pool reads like "vm-103 tmpl-linux folder-5 - [shared-block-1]
   // tmpl-linux/tmpl-linux.cfg".
   std::string VmLocations(const std::vector<Ref<MoRef>>& vms)
   {
      HubBrowser::MoRefMap<HubBrowser::VmLocation> locations;
      _browser.GetVmLocations(Refs(vms).Get(), locations);
      std::string text;
      for (const auto& [vm, location] : locations) {
         text += (text.empty() ? "" : "; ") + vm->GetId() + " " + location.name + " " + IdOrDash(location.parent.Get()) +
                 " " + IdOrDash(location.resourcePool.Get()) + " " + location.vmPathName;
      }
      return text;
   }
   std::string VmHosts(const std::vector<Ref<MoRef>>& vms)
   {
      Ref<Orrery::DataArray> hosts(new Orrery::DataArray(MoRef::StaticType()));
      _browser.GetVmHosts(Refs(vms).Get(), *hosts);
      return Ids(*hosts);
   }
   // One entry per returned host: its id, a colon, then the ids of the machines listed for it.
   std::string VmHostInfos(const std::vector<Ref<MoRef>>& vms)
   {
      std::vector<HubBrowser::HostInfo> infos;
      _browser.GetVmHostInfos(Refs(vms).Get(), infos);
      std::string text;
      for (const auto& info : infos) {
         text += (text.empty() ? "" : "; ") + info.host->GetId() + ": " + Ids(*info.vms);
      }
      return text;
   }
   std::string VmClusters(const std::vector<Ref<MoRef>>& vms)
   {
      HubBrowser::MoRefSet clusters;
      // The vector is turned into a set before the call, so a machine listed twice is asked for
      // once.
      _browser.GetVmClusters(HubBrowser::MoRefSet(vms.begin(), vms.end()), clusters);
      return Ids(clusters);
   }
   std::string AllHosts()
   {
      Ref<Orrery::DataArray> hosts(new Orrery::DataArray(MoRef::StaticType()));
      _browser.GetAllHosts(*hosts);
      return Ids(*hosts);
   }
   std::string PoolHostInfos(const std::string& pool)
   {
      HubBrowser::MoRefMap<Ref<Cairn::HostRuntime>> infos;
      _browser.GetResourcePoolHostInfos(Pool(pool).Get(), infos);
      std::string text;
      for (const auto& [host, runtime] : infos) {
         // The connection state is followed by " maintenance" only when the host is in maintenance
         // mode, e.g. "host-32 connected maintenance".
         text += (text.empty() ? "" : "; ") + host->GetId() + " " + runtime->GetConnectionState() +
                 (runtime->IsInMaintenanceMode() ? " maintenance" : "");
      }
      return text;
   }
   std::string PoolHwVersions(const std::string& pool)
   {
      HubBrowser::MoRefMap<std::set<std::string>> versions;
      _browser.GetResourcePoolHostSupportedHwVersions(Pool(pool).Get(), versions);
      std::string text;
      for (const auto& [host, keys] : versions) {
         // Host id and a colon, then each supported hardware key after a space, in set order.
         text += (text.empty() ? "" : "; ") + host->GetId() + ":";
         for (const std::string& key : keys) {
            text += " " + key;
         }
      }
      return text;
   }
   std::string HostDatastores(const std::string& host)
   {
      HubBrowser::MoRefMap<std::pair<std::string, Ref<Cairn::DatastoreMount>>> datastores;
      _browser.GetHostDatastores(Host(host).Get(), datastores);
      std::string text;
      for (const auto& [datastore, mount] : datastores) {
         // Datastore id, the string half of the pair, then the mount path, or "-" when no mount
         // object came back.
         text += (text.empty() ? "" : "; ") + datastore->GetId() + " " + mount.first + " " +
                 (mount.second ? mount.second->GetMountInfo()->GetPath() : "-");
      }
      return text;
   }
   std::string DatastoreHosts(const std::vector<Ref<MoRef>>& datastores)
   {
      Ref<Orrery::DataArray> mounting(new Orrery::DataArray(MoRef::StaticType()));
      Ref<Orrery::DataArray> hosts(new Orrery::DataArray(MoRef::StaticType()));
      _browser.GetDatastoreHosts(Refs(datastores).Get(), *mounting, *hosts);
      // First output array, then " | ", then the second; for datastore-3 the default inventory
      // gives "host-11 | host-11 host-12".
      return Ids(*mounting) + " | " + Ids(*hosts);
   }
   std::string AllDatastores()
   {
      HubBrowser::MoRefMap<Ref<Cairn::DatastoreDetails>> infos;
      _browser.GetAllDatastores(infos);
      std::string text;
      for (const auto& [datastore, info] : infos) {
         text += (text.empty() ? "" : "; ") + datastore->GetId() + " " + info->GetName();
      }
      return text;
   }
   std::string InfoAndMountPaths(const std::vector<Ref<MoRef>>& datastores)
   {
      HubBrowser::MoRefMap<Ref<Cairn::DatastoreDetails>> infos;
      HubBrowser::MoRefMap<std::string> paths;
      _browser.GetDatastoreInfoAndMountPaths(Refs(datastores).Get(), infos, paths);
      std::string text;
      for (const auto& [datastore, info] : infos) {
         // Only datastores with information appear; one that has information but no path prints
         // "-".
         auto path = paths.find(datastore);
         text += (text.empty() ? "" : "; ") + datastore->GetId() + " " + info->GetName() + " " +
                 (path != paths.end() ? path->second : "-");
      }
      return text;
   }
   std::string AllNetworks()
   {
      HubBrowser::MoRefMap<std::string> networks;
      HubBrowser::MoRefMap<HubBrowser::DVPortgroupInfo> portgroups;
      _browser.GetAllNetworks(networks, portgroups);
      std::string text;
      for (const auto& [network, name] : networks) {
         text += (text.empty() ? "" : "; ") + network->GetId() + " " + name;
      }
      // " |" is always appended, so an inventory with no networks and no portgroups yields exactly
      // " |".
      text += " |";
      for (const auto& [portgroup, info] : portgroups) {
         // Each portgroup: id, name and switch UUID, ended by ";".
         text += " " + portgroup->GetId() + " " + info.name + " " + info.switchUuid + ";";
      }
      return text;
   }

private:
   HubBrowser& _browser;
};

class HubBrowserTest : public HubFixture {
protected:
   // With no options, the default inventory is used; the browser works over the fixture's
   // connection and logs into its capture.
   explicit HubBrowserTest(ConnectionsTest::SimulatedHub::Options options = {})
      : HubFixture(options), browser(new HubBrowser(connection.Get(), log.Logger())), answers(*browser)
   {}

   // Declared before answers because members are built in declaration order, and answers binds a
   // reference to *browser in the initializer list.
   Ref<HubBrowser> browser;
   Answers answers;
};

// what labels the SCOPED_TRACE, ask runs the query and answer is the expected line.
struct Question {
   const char* what;
   std::function<std::string(Answers&)> ask;
   const char* answer;
};

TEST_F(HubBrowserTest, QuestionsOverTheDefaultInventoryAreEachOneRetrieval)
{
   // The expected lines follow the default fixture. For "host infos", asking for vm-105 and vm-202
   // also brings back host-31 with vm-201, a machine that was not asked for.
   const Question questions[] = {
      {"locations", [](Answers& a) { return a.VmLocations({Vm("vm-101"), Vm("vm-103"), Vm("vm-201")}); },
       "vm-101 web-01 folder-4 pool-1 [shared-block-1] web-01/web-01.cfg; "
       "vm-103 tmpl-linux folder-5 - [shared-block-1] tmpl-linux/tmpl-linux.cfg; "
       "vm-201 west-web folder-11 pool-4 [west-shared] west-web/west-web.cfg"},
      // Two machines of one cluster give its hosts once; the template has no pool and adds none.
      {"vm hosts", [](Answers& a) { return a.VmHosts({Vm("vm-101"), Vm("vm-104"), Vm("vm-103")}); }, "host-11 host-12"},
      {"vm hosts standalone", [](Answers& a) { return a.VmHosts({Vm("vm-105")}); }, "host-21"},
      {"host infos", [](Answers& a) { return a.VmHostInfos({Vm("vm-105"), Vm("vm-202")}); },
       "host-21: vm-105; host-32: vm-202; host-31: vm-201"},
      {"clusters", [](Answers& a) { return a.VmClusters({Vm("vm-101"), Vm("vm-104"), Vm("vm-201")}); },
       "cluster-1 cluster-2"},
      // A machine on a standalone host belongs to no cluster: an empty answer, not a failure.
      {"no clusters", [](Answers& a) { return a.VmClusters({Vm("vm-105")}); }, ""},
      {"all hosts", [](Answers& a) { return a.AllHosts(); }, "host-11 host-12 host-21 host-31 host-32"},
      {"pool hosts", [](Answers& a) { return a.PoolHostInfos("pool-4"); },
       "host-31 connected; host-32 connected maintenance"},
      {"hardware", [](Answers& a) { return a.PoolHwVersions("pool-2"); }, "host-11: hw-13; host-12: hw-13 hw-14"},
      {"host datastores", [](Answers& a) { return a.HostDatastores("host-21"); },
       "datastore-1 shared-block-1 /volumes/5e1a0001; datastore-4 local-host-21 /volumes/1oca0021"},
      {"datastore hosts", [](Answers& a) { return a.DatastoreHosts({Datastore("datastore-4")}); },
       "host-21 | host-21"},
      {"datastore hosts of a cluster", [](Answers& a) { return a.DatastoreHosts({Datastore("datastore-3")}); },
       "host-11 | host-11 host-12"},
      {"all datastores", [](Answers& a) { return a.AllDatastores(); },
       "datastore-1 shared-block-1; datastore-2 nfs-2; datastore-3 local-host-11; datastore-4 local-host-21; "
       "datastore-5 west-shared; datastore-6 local-host-31"},
      // Listed twice by the caller: once in the answer.
      {"mount paths", [](Answers& a) { return a.InfoAndMountPaths({Datastore("datastore-2"), Datastore("datastore-5"), Datastore("datastore-2")}); },
       "datastore-2 nfs-2 /volumes/nfs0002; datastore-5 west-shared /volumes/5e1a0005"},
      // Portgroups are networks too, but never land among them.
      {"networks", [](Answers& a) { return a.AllNetworks(); },
       "network-1 lan-east; network-2 lan-west | portgroup-1 pg-prod 5a1c0000-0000-4000-8000-000000000001; "
       "portgroup-2 pg-backup 5a1c0000-0000-4000-8000-000000000001; portgroup-3 pg-west 5a1c0000-0000-4000-8000-000000000002;"},
   };
   for (const Question& question : questions) {
      SCOPED_TRACE(question.what);
      // A fresh counter for each question, read through the handle after the query.
      auto calls = hub.CountCalls();
      EXPECT_EQ(question.ask(answers), question.answer);
      // Each question may take at most two hub calls, and the hardware question at most three; a
      // query that asked per object would exceed this.
      EXPECT_LE(*calls, question.what == std::string("hardware") ? 3 : 2);
   }
}

TEST_F(HubBrowserTest, SingleLocationAndTheTemplateRule)
{
   HubBrowser::VmLocation location;
   // vm-103 is the template of the default inventory: its location is found with a null pool.
   ASSERT_TRUE(browser->GetVmLocation(Vm("vm-103").Get(), location));
   EXPECT_EQ(location.resourcePool, nullptr);
   // A machine that is not a template needs its pool.
   hub.Hub().SetProperty("vm-104", "resourcePool", "null");
   // Once vm-104's pool is null, the single lookup fails and logs at level 4. The batch call drops
   // vm-104, keeps vm-105 and logs "1 out of 2" at level 6.
   EXPECT_FALSE(browser->GetVmLocation(Vm("vm-104").Get(), location));
   EXPECT_TRUE(Logged("Failed to get VM location for 'vm-104'", 4));
   EXPECT_EQ(answers.VmLocations({Vm("vm-104"), Vm("vm-105")}),
             "vm-105 local-01 folder-3 pool-3 [local-host-21] local-01/local-01.cfg");
   EXPECT_TRUE(Logged("Found location properties for 1 out of 2 VMs", 6));
}

TEST_F(HubBrowserTest, NoMachinesAskNothing)
{
   auto calls = hub.CountCalls();
   EXPECT_EQ(answers.VmHosts({}), "");
   // An empty machine list answers "" without any hub call, unlike the datastore and cluster
   // queries, which die on empty input.
   EXPECT_EQ(*calls, 0);
}

TEST_F(HubBrowserTest, DatastoreGoneOrWithoutInformationDoesNotSpoilTheListing)
{
   // The deleted datastore drops out silently; only datastore-5, which exists without information,
   // is logged.
   hub.Hub().Delete("datastore-2");
   hub.Hub().SetProperty("datastore-5", "info", "null");
   EXPECT_EQ(answers.InfoAndMountPaths({Datastore("datastore-1"), Datastore("datastore-2"), Datastore("datastore-5")}),
             "datastore-1 shared-block-1 /volumes/5e1a0001");
   EXPECT_TRUE(Logged("Skipping datastore 'datastore-5' without information", 4));
   // A deleted datastore among the inputs does not stop the hosts of datastore-4 from being found.
   EXPECT_EQ(answers.DatastoreHosts({Datastore("datastore-2"), Datastore("datastore-4")}), "host-21 | host-21");
}

TEST_F(HubBrowserTest, ReplyWithDuplicatesAndIncompleteObjectsIsLoggedAndSkipped)
{
   // The scripted reply holds a duplicate of vm-1, a vm-2 that has only a name, and a host object
   // that was never asked for.
   ScriptCollector([] {
      return Contents(
         {Content(Vm("vm-1").Get(), {{"name", Orrery::Box("a")}, {"config.files.vmPathName", Orrery::Box("[d] a/a.cfg")},
                                     {"parent", Ref<Orrery::Any>(new MoRef("cairn.Folder", "f-1"))},
                                     {"config.template", Orrery::Box(true)}}),
          Content(Vm("vm-1").Get(), {{"name", Orrery::Box("again")}, {"config.files.vmPathName", Orrery::Box("[d] b")},
                                     {"parent", Ref<Orrery::Any>(new MoRef("cairn.Folder", "f-1"))},
                                     {"config.template", Orrery::Box(true)}}),
          Content(Vm("vm-2").Get(), {{"name", Orrery::Box("no path")}}, {"config.files.vmPathName"}),
          Content(Host("host-1").Get(), {{"name", Orrery::Box("not a machine")}})});
   });
   // The first vm-1 entry wins ("a", not "again"). Since it is a template, its pool prints "-".
   // vm-2 without a path is dropped.
   EXPECT_EQ(answers.VmLocations({Vm("vm-1"), Vm("vm-2")}), "vm-1 a f-1 - [d] a/a.cfg");
   EXPECT_TRUE(Logged("Property Collector returned duplicate entries for 'vm-1'", 4));
   EXPECT_TRUE(Logged("Received properties of unexpected object 'host-1'", 4));
   // A null reply and an empty content list both give empty answers without throwing; AllNetworks
   // still gives " |".
   for (bool null : {true, false}) {
      ScriptCollector([null] { return null ? Ref<Orrery::Any>() : Contents({}); });
      EXPECT_EQ(answers.VmClusters({Vm("vm-1")}), "");
      EXPECT_EQ(answers.AllNetworks(), " |");
      EXPECT_EQ(answers.VmLocations({Vm("vm-1")}), "");
   }
}

TEST_F(HubBrowserTest, ExpectedOptionalThatIsUnsetIsASystemError)
{
   try {
      // A null value throws a SystemError whose message names the object as type:id and the
      // property; a non-null value below returns normally.
      Dr::CheckExpectedOptional(nullptr, Vm("vm-103").Get(), "resourcePool", log.Logger());
      ADD_FAILURE() << "no fault";
   } catch (const Orrery::Fault::SystemError::Exception& e) {
      EXPECT_EQ(e.GetFault()->GetFaultMessage(), "Unexpected optional not set: cairn.VirtualMachine:vm-103.resourcePool");
   }
   Dr::CheckExpectedOptional(Orrery::Box("x").Get(), Vm("vm-103").Get(), "resourcePool", log.Logger());
}

TEST_F(HubBrowserTest, ServerErrorsPassThroughAfterTheLog)
{
   // With the SOAP side stopped, each query throws; the error is also logged with the query's
   // prefix before it passes out.
   hub.Soap().Stop();
   EXPECT_ANY_THROW(answers.VmClusters({Vm("vm-101")}));
   EXPECT_TRUE(log.Writer().WaitForContaining("Failed to retrieve Clusters for VMs: "));
   EXPECT_ANY_THROW(answers.AllDatastores());
   EXPECT_TRUE(log.Writer().WaitForContaining("Failed to get all datastores from Hub: "));
}

using HubBrowserDeathTest = HubBrowserTest;

TEST_F(HubBrowserDeathTest, EmptyInputsAreContractFailures)
{
   // EXPECT_DEATH matches the given text against what the dying process writes, here the text of
   // the failed check.
   EXPECT_DEATH(answers.DatastoreHosts({}), "datastores");
   EXPECT_DEATH(answers.InfoAndMountPaths({}), "datastores");
   EXPECT_DEATH(answers.VmClusters({}), "vms.empty");
}

// Replaces the default fixture file with the edge fixture.
ConnectionsTest::SimulatedHub::Options EdgeInventory()
{
   ConnectionsTest::SimulatedHub::Options options;
   options.hub.fixtureFile = EDGE_FIXTURE;
   return options;
}

// A small inventory of the cases a listing must get through.
class HubBrowserEdgeTest : public HubBrowserTest {
protected:
   HubBrowserEdgeTest() : HubBrowserTest(EdgeInventory()) {}
};

TEST_F(HubBrowserEdgeTest, MachineThatIsNoTemplateNeedsItsPool)
{
   HubBrowser::VmLocation location;
   // vm-2 is not a template and has no pool, so its single lookup fails and the batch below leaves
   // it out.
   EXPECT_FALSE(browser->GetVmLocation(Vm("vm-2").Get(), location));
   EXPECT_EQ(answers.VmLocations({Vm("vm-1"), Vm("vm-2")}), "vm-1 edge-01 folder-2 pool-1 [two-paths] edge-01/edge-01.cfg");
}

TEST_F(HubBrowserEdgeTest, MountPathsThatCannotNameADatastoreAreLeftOut)
{
   // datastore-1 is mounted by different paths on different hosts and datastore-4 by an empty
   // path, so both keep their information but print "-". datastore-2 and datastore-3 share
   // "/edge/same", and both still list it.
   EXPECT_EQ(answers.InfoAndMountPaths({Datastore("datastore-1"), Datastore("datastore-2"), Datastore("datastore-3"),
                                        Datastore("datastore-4")}),
             "datastore-1 two-paths -; datastore-2 shared-path-a /edge/same; datastore-3 shared-path-b /edge/same; "
             "datastore-4 empty-path -");
   EXPECT_TRUE(Logged("Skipping datastore 'datastore-1' mounted using different path to different hosts", 4));
   EXPECT_TRUE(Logged("Skipping datastore 'datastore-4' because its host mount path is empty", 4));
   // The shared path is reported exactly once, not once for each datastore that uses it.
   EXPECT_EQ(LoggedCount("Host mount must be unique for each datastore.Found non-unique host mount '/edge/same'", 4), 1u);
}

TEST_F(HubBrowserEdgeTest, PortgroupsWithoutASwitchUuidAreLeftOut)
{
   // Both portgroups are dropped, one because its switch has no UUID and one because it has no
   // switch. With no plain networks either, only " |" remains.
   EXPECT_EQ(answers.AllNetworks(), " |");
   EXPECT_TRUE(Logged("Failed to retrieve UUID for DVS 'switch-1'", 4));
   EXPECT_TRUE(Logged("Failed to retrieve DVS for DVPortgroup 'portgroup-2'", 4));
}

TEST_F(HubBrowserEdgeTest, HostsOfAStandaloneResource)
{
   EXPECT_EQ(answers.VmClusters({Vm("vm-1")}), "");
   // The pool of a standalone resource still lists its hosts; the disconnected one carries no
   // maintenance suffix.
   EXPECT_EQ(answers.PoolHostInfos("pool-1"), "host-1 connected; host-2 disconnected");
}

using HubBrowserEdgeDeathTest = HubBrowserEdgeTest;

TEST_F(HubBrowserEdgeDeathTest, DescriptorHostThatIsNoHostEndsTheProcess)
{
   // The hardware query over pool-1 ends the process in TypedMoRef::CheckType.
   EXPECT_DEATH(answers.PoolHwVersions("pool-1"), "Type mismatch in TypedMoRef::CheckType");
}

} // namespace

namespace {

// The fixture file is cleared so that the generated JSON is served instead.
ConnectionsTest::SimulatedHub::Options GeneratedInventory(const HubSim::FixtureScale& scale)
{
   ConnectionsTest::SimulatedHub::Options options;
   options.hub.fixtureFile.clear();
   options.hub.fixtureJson = HubSim::GenerateFixture(scale);
   return options;
}

HubSim::FixtureScale TestScale()
{
   HubSim::FixtureScale scale;
   // Comma-separated key=value pairs fill the scale; the same scale is built again wherever
   // needed.
   HubSim::ParseFixtureScale("dc=2,clusters=2,hosts=3,datastores=3,networks=2,vms=40,seed=5", scale);
   return scale;
}

class GeneratedInventoryTest : public HubBrowserTest {
protected:
   GeneratedInventoryTest() : HubBrowserTest(GeneratedInventory(TestScale())) {}
};

TEST_F(GeneratedInventoryTest, BrowserFindsWhatTheGeneratorMade)
{
   HubSim::FixtureScale scale = TestScale();
   // Generation is deterministic for a given scale, and changing only the seed changes the output.
   EXPECT_EQ(GenerateFixture(scale), GenerateFixture(TestScale()));
   scale.seed = 6;
   EXPECT_NE(GenerateFixture(scale), GenerateFixture(TestScale()));

   Ref<Orrery::DataArray> hosts(new Orrery::DataArray(MoRef::StaticType()));
   browser->GetAllHosts(*hosts);
   // 12 hosts match 2 datacenters × 2 clusters × 3 hosts; the 6 datastores and 4 networks match 2
   // × 3 and 2 × 2.
   EXPECT_EQ(hosts->GetLength(), 12u);
   HubBrowser::MoRefMap<Ref<Cairn::DatastoreDetails>> datastores;
   browser->GetAllDatastores(datastores);
   EXPECT_EQ(datastores.size(), 6u);
   HubBrowser::MoRefMap<std::string> networks;
   HubBrowser::MoRefMap<HubBrowser::DVPortgroupInfo> portgroups;
   browser->GetAllNetworks(networks, portgroups);
   EXPECT_EQ(networks.size(), 4u);
   EXPECT_EQ(portgroups.size(), 4u);
   std::vector<Ref<MoRef>> vms;
   for (int v = 1; v <= 40; ++v) {
      vms.push_back(Vm("vm-" + std::to_string(v)));
   }
   HubBrowser::MoRefMap<HubBrowser::VmLocation> locations;
   browser->GetVmLocations(Refs(vms).Get(), locations);
   EXPECT_EQ(locations.size(), 40u);
   // rfind(prefix, 0) == 0 is a prefix test: generated paths start with "[gen-datastore-".
   EXPECT_EQ(locations.begin()->second.vmPathName.rfind("[gen-datastore-", 0), 0u);
}

TEST(FixtureScaleTest, RefusesUnknownKeysAndBadNumbers)
{
   HubSim::FixtureScale scale;
   // Rejected in turn: an unknown key, a negative number, an empty value, trailing characters
   // after digits and a key with no "=".
   for (const char* text : {"dcs=1", "vms=-1", "vms=", "vms=1x", "seed"}) {
      SCOPED_TRACE(text);
      EXPECT_THROW(HubSim::ParseFixtureScale(text, scale), Basalt::InvalidArgumentException);
   }
   // Zero clusters per datacenter passes through the struct but is refused by the generator.
   scale.clustersPerDatacenter = 0;
   EXPECT_THROW(HubSim::GenerateFixture(scale), Basalt::InvalidArgumentException);
}

} // namespace

namespace {

TEST_F(HubBrowserTest, WholeInventoryListingsAreOneRetrievalEach)
{
   // Both whole-inventory listings together must take exactly two hub calls.
   auto calls = hub.CountCalls();
   HubBrowser::MoRefMap<HubBrowser::VmLocation> locations;
   browser->GetAllVmLocations(locations);
   std::string vms;
   for (const auto& [vm, location] : locations) {
      vms += vm->GetId() + " ";
   }
   // The map yields the machines in id order: all seven of the default inventory, the template
   // included.
   EXPECT_EQ(vms, "vm-101 vm-102 vm-103 vm-104 vm-105 vm-201 vm-202 ");
   HubBrowser::MoRefMap<Ref<Cairn::HostRuntime>> runtimes;
   browser->GetAllHostRuntimes(runtimes);
   std::string hosts;
   for (const auto& [host, runtime] : runtimes) {
      hosts += host->GetId() + (runtime->IsInMaintenanceMode() ? "(m) " : " ");
   }
   EXPECT_EQ(hosts, "host-11 host-12 host-21 host-31 host-32(m) ");
   EXPECT_EQ(*calls, 2);
}

} // namespace

namespace {

// The simulator's failing reads stand for properties the Hub cannot compute: they come back as
// missing properties, and the listing goes on without them.
TEST_F(HubBrowserTest, PropertyTheHubCannotReadIsMissingAndSkipped)
{
   // The console runs text commands on the simulated hub; "fail-read" takes an object, a property
   // and a message, and an unknown property is refused with an error line.
   HubSim::ControlConsole console(hub.Hub());
   EXPECT_EQ(console.Execute("fail-read datastore-5 info the array is offline"), "ok");
   EXPECT_EQ(console.Execute("fail-read datastore-5 nothing"), "error: cairn.Datastore has no property nothing");
   HubBrowser::MoRefMap<Ref<Cairn::DatastoreDetails>> infos;
   browser->GetAllDatastores(infos);
   // Only the datastore whose info read fails is missing: 5 of the 6.
   EXPECT_EQ(infos.size(), 5u);
   EXPECT_EQ(infos.count(Datastore("datastore-5")), 0u);
   EXPECT_TRUE(log.Writer().WaitForContaining("Failed to retrieve properties of 'datastore-5':\n"));

   // Through MultiPropertyGetter, the failing property reads as absent while another property of
   // the same object is still returned.
   const Dr::MultiPropertyGetter getter(Datastore("datastore-5").Get(), std::vector<std::string>{"info", "summary.name"},
                                        connection.Get(), log.Logger());
   Ref<Orrery::Any> value;
   EXPECT_FALSE(getter.GetAny(Datastore("datastore-5").Get(), "info", value));
   EXPECT_TRUE(getter.GetAny(Datastore("datastore-5").Get(), "summary.name", value));

   EXPECT_EQ(console.Execute("fail-read datastore-5 info"), "ok"); // a new message: still failing
   // An empty message ends the failure, so all six datastores come back.
   hub.Hub().Find("datastore-5")->FailReads("info", "");
   infos.clear();
   browser->GetAllDatastores(infos);
   EXPECT_EQ(infos.size(), 6u);
}

} // namespace
