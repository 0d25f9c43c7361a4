/*
 * Builds hubs from the default fixture file and from inline fixture JSON, then checks what the
 * reader made of it: inventory counts, typed values, parent references it filled in, and the
 * fixtures it refuses. A refused fixture shows up as an exception from the Hub constructor whose
 * message names the object or dotted path at fault. Each refusal case therefore builds a hub
 * inside try and counts reaching the next line as a failure. The width and depth tests add extra
 * top-level members beside rootFolder and objects, and the reader builds a hub when such a member
 * is well formed and shallow enough.
 */
#include "hubFixture.h"

#include <cairn/datastore.h>
#include <cairn/virtualMachine.h>

#include <basalt/exception.h>

#include <support/tempDir.h>

#include <fstream>

namespace HubSimTest {
namespace {

TEST_F(HubTest, TheDefaultInventoryHasTwoDatacentersOfClustersStandaloneHostsTemplatesAndNetworks)
{
   const std::map<std::string, size_t> summary = hub.GetInventorySummary();
   // Types missing from the summary count as 0 instead of failing the lookup.
   auto count = [&](const char* type) {
      auto it = summary.find(type);
      return it != summary.end() ? it->second : 0;
   };
   EXPECT_EQ(count("cairn.Datacenter"), 2u);
   EXPECT_EQ(count("cairn.ClusterComputeResource"), 2u);
   EXPECT_EQ(count("cairn.ComputeResource"), 1u);
   EXPECT_EQ(count("cairn.HostSystem"), 5u);
   EXPECT_EQ(count("cairn.VirtualMachine"), 7u);
   EXPECT_EQ(count("cairn.Datastore"), 6u);
   EXPECT_EQ(count("cairn.Network"), 2u);
   EXPECT_EQ(count("cairn.DistributedVirtualSwitch"), 2u);
   EXPECT_EQ(count("cairn.DistributedVirtualPortgroup"), 3u);
   EXPECT_EQ(hub.GetRootFolderId(), "folder-1");
}

TEST_F(HubTest, ValuesArriveAsTheirDeclaredTypesAndParentsAreFilledIn)
{
   // vm-103 is a template in the fixture, so it is expected to have no resourcePool at all, not an
   // empty one.
   auto* config = dynamic_cast<Cairn::MachineConfig*>(hub.Find("vm-103")->Get("config").Get());
   ASSERT_NE(config, nullptr);
   EXPECT_TRUE(config->IsTemplate());
   EXPECT_EQ(config->GetFiles()->GetVmPathName(), "[shared-block-1] tmpl-linux/tmpl-linux.cfg");
   EXPECT_FALSE(hub.Find("vm-103")->Get("resourcePool"));

   auto* mounts = dynamic_cast<Orrery::DataArray*>(hub.Find("datastore-1")->Get("host").Get());
   ASSERT_NE(mounts, nullptr);
   ASSERT_EQ(mounts->GetLength(), 3u);
   // Item 2 is the third mount; its key comes back as a typed reference carrying both the id and
   // the managed-object type.
   auto* mount = dynamic_cast<Cairn::DatastoreMount*>(mounts->GetItem(2));
   EXPECT_EQ(mount->GetKey()->GetId(), "host-21");
   EXPECT_EQ(mount->GetKey()->GetMoType(), "cairn.HostSystem");
   EXPECT_EQ(mount->GetMountInfo()->GetPath(), "/volumes/5e1a0001");
   EXPECT_EQ(Orrery::Unbox<int64_t>(hub.Find("datastore-1")->Get("summary.capacity").Get()), 1099511627776);

   // None of these parents is written in the fixture itself; each is expected to come from the
   // containing object, for example pool-1 for pool-2 and compute-1 for host-21.
   const std::pair<const char*, const char*> parents[] = {
      {"datacenter-2", "folder-2"}, {"folder-3", "datacenter-1"}, {"vm-101", "folder-4"},
      {"host-21", "compute-1"},     {"pool-2", "pool-1"}, {"portgroup-3", "folder-14"},
   };
   for (const auto& [child, parent] : parents) {
      auto* ref = dynamic_cast<Orrery::MoRef*>(hub.Find(child)->Get("parent").Get());
      ASSERT_NE(ref, nullptr) << child;
      EXPECT_EQ(ref->GetId(), parent) << child;
   }
}

TEST(HubFixtureTest, AFixtureThatDoesNotFitTheTypesIsRefusedWithThePlace)
{
   struct Case {
      const char* objects;
      const char* place;
   };
   // The cases cover an unknown type, an unknown property, a value of the wrong JSON type, a
   // reference to an object that does not exist, a value outside a property's allowed strings, a
   // missing type, and a root folder that is not among the objects.
   const Case cases[] = {
      {R"({"folder-1": {"type": "Folder", "name": "root"}, "x": {"type": "Gadget"}})", "x"},
      {R"({"folder-1": {"type": "Folder", "name": "root", "colour": "red"}})", "folder-1"},
      {R"({"folder-1": {"type": "Folder", "name": 7}})", "folder-1.name"},
      {R"({"folder-1": {"type": "Folder", "name": "root", "childEntity": ["vm-1"]}})", "folder-1.childEntity"},
      {R"({"folder-1": {"type": "Folder", "name": "root"}, "h": {"type": "HostSystem", "name": "h",
           "runtime": {"connectionState": "away"}}})", "h.runtime.connectionState"},
      {R"({"folder-1": {"name": "root"}})", "folder-1"},
      {R"({"folder-2": {"type": "Folder", "name": "root"}})", "folder-1"},
   };
   for (const Case& c : cases) {
      SCOPED_TRACE(c.objects);
      HubSim::HubOptions options;
      // Each case's objects are wrapped in a document whose rootFolder is folder-1, so only the
      // last case names a root that is missing.
      options.fixtureJson = std::string(R"({"rootFolder": "folder-1", "objects": )") + c.objects + "}";
      try {
         HubSim::Hub hub(options);
         ADD_FAILURE() << "accepted";
      } catch (const Basalt::Exception& e) {
         EXPECT_NE(std::string(e.what()).find(c.place), std::string::npos) << e.what();
      }
   }
   HubSim::HubOptions deep;
   // The deep nesting sits in a member outside objects and is still refused, with this exact
   // message, so depth is judged over the whole text.
   deep.fixtureJson = R"({"rootFolder": "group-d1", "objects": {}, "deep": )" + std::string(100'000, '[') +
                      std::string(100'000, ']') + "}";
   try {
      HubSim::Hub hub(deep);
      ADD_FAILURE() << "a fixture nested 100000 deep was accepted";
   } catch (const Basalt::InvalidArgumentException& e) {
      EXPECT_STREQ(e.what(), "The fixture nests deeper than 64 levels");
   }
}

// A wide fixture reads in one pass over its text: the depth check used to make each member that
// ended look through all of its siblings, and 100,000 members took longer than any test waits.
TEST(HubFixtureTest, AWideFixtureIsReadInOnePass)
{
   std::string wide = R"({"m0": {})";
   for (int i = 1; i < 100'000; ++i) {
      // Builds {"m0": {}, "m1": {}, ... "m99999": {}}, which is 100,000 empty members at one
      // level.
      wide += R"(, "m)" + std::to_string(i) + R"(": {})";
   }
   HubSim::HubOptions options;
   options.fixtureJson = R"({"rootFolder": "folder-1", "objects": {"folder-1": {"type": "Folder", "name": "root"}},)"
                         R"( "wide": )" + wide + "}}";
   HubSim::Hub hub(options);
   EXPECT_TRUE(hub.Find("folder-1"));
}

// A directory or an empty file used to read as no text at all, and so as the default inventory.
TEST(HubFixtureTest, AFixtureFileThatHoldsNoInventoryIsRefused)
{
   TestSupport::TempDir scratch;
   const std::string empty = scratch.File("empty.json");
   // Constructing and closing the stream leaves a zero-byte file.
   std::ofstream(empty).close();
   // The three inputs are a missing path, a directory and an empty file, and each must be refused
   // with a message that mentions the fixture.
   for (const std::string& file : {std::string("/nonexistent/inventory.json"), scratch.Path(), empty}) {
      SCOPED_TRACE(file);
      HubSim::HubOptions options;
      options.fixtureFile = file;
      try {
         HubSim::Hub hub(options);
         ADD_FAILURE() << "accepted";
      } catch (const Basalt::InvalidArgumentException& e) {
         EXPECT_NE(std::string(e.what()).find("fixture"), std::string::npos) << e.what();
      }
   }
}

} // namespace
} // namespace HubSimTest
