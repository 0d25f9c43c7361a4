// drctl hub inventory and hub path as a person runs them: the program itself, against a simulated
// Hub on loopback, with the default and a generated inventory.

#include <hubsim/fixtureGenerator.h>

#include <support/drctlProcess.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Outcome = TestSupport::DrctlOutcome;

class DrctlInventoryTest : public TestSupport::DrctlHubTest {
protected:
   // Without a fixture the empty string is passed; the generated subclass passes its own JSON
   // instead.
   explicit DrctlInventoryTest(const std::string& fixtureJson = std::string()) : DrctlHubTest(fixtureJson) {}

   // Runs drctl hub with the given words against the simulated Hub.
   Outcome Hub(const std::vector<std::string>& words) { return RunHubCommand(words); }
};

TEST_F(DrctlInventoryTest, ListsAsAlignedTables)
{
   // Each listing gives the exact header line, one exact row that must appear whole, and its
   // number of rows.
   const struct {
      const char* what;
      const char* header;
      const char* row;
      size_t rows;
   } listings[] = {
      {"vms", "vm      name        folder     resourcePool  path",
       "vm-103  tmpl-linux  folder-5   -             [shared-block-1] tmpl-linux/tmpl-linux.cfg", 7},
      {"hosts", "host     connection  power      maintenance", "host-32  connected   poweredOn  yes", 5},
      {"datastores", "datastore    name            capacity       mountPath",
       "datastore-2  nfs-2           429496729600   /volumes/nfs0002", 6},
      {"networks", "network      name       kind       switchUuid",
       "portgroup-3  pg-west    portgroup  5a1c0000-0000-4000-8000-000000000002", 5},
   };
   for (const auto& listing : listings) {
      SCOPED_TRACE(listing.what);
      const Outcome run = Hub({"inventory", listing.what});
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.out.substr(0, run.out.find('\n')), listing.header);
      EXPECT_NE(run.out.find(std::string("\n") + listing.row + "\n"), std::string::npos) << run.out;
      // Every line ends in a newline, so the count is the rows plus one for the header. For
      // example, vms with 7 rows gives 8.
      EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), long(listing.rows + 1));
   }
}

TEST_F(DrctlInventoryTest, ListsAsJson)
{
   const Outcome run = Hub({"inventory", "networks", "--json"});
   ASSERT_EQ(run.exitCode, 0) << run.err;
   // The output must be a JSON array with one object per network, keyed by the same column names
   // as the table.
   const nlohmann::json rows = nlohmann::json::parse(run.out);
   ASSERT_EQ(rows.size(), 5u);
   EXPECT_EQ(rows[2], (nlohmann::json{{"network", "portgroup-1"}, {"name", "pg-prod"}, {"kind", "portgroup"},
                                      {"switchUuid", "5a1c0000-0000-4000-8000-000000000001"}}));
}

TEST_F(DrctlInventoryTest, PathIsParsedAndResolvedThroughTheCache)
{
   // Leading and doubled spaces in the path are accepted, and the machines named after it are what
   // resolution uses.
   Outcome run = Hub({"path", "  [nfs-2]  app-01/app-01.cfg", "vm-101", "vm-104"});
   ASSERT_EQ(run.exitCode, 0) << run.err;
   // reference names the datastore by its id, while branch and resolved use the name from the
   // path.
   EXPECT_EQ(run.out, "datastore:  nfs-2\nfile path:  app-01/app-01.cfg\nleaf:       app-01.cfg\n"
                      "branch:     [nfs-2] app-01\nreference:  [datastore-2] app-01/app-01.cfg\n"
                      "resolved:   [nfs-2] app-01/app-01.cfg\n");
   // For programs: one object with the parts and the resolution.
   run = Hub({"path", "--json", "[nfs-2] app-01/app-01.cfg", "vm-104"});
   ASSERT_EQ(run.exitCode, 0) << run.err;
   EXPECT_EQ(nlohmann::json::parse(run.out),
             (nlohmann::json{{"datastore", "nfs-2"},
                             {"filePath", "app-01/app-01.cfg"},
                             {"leaf", "app-01.cfg"},
                             {"branch", "[nfs-2] app-01"},
                             {"reference", "[datastore-2] app-01/app-01.cfg"},
                             {"resolved", "[nfs-2] app-01/app-01.cfg"}}));
   // No machine carries it: not found, after the parse.
   run = Hub({"path", "[nfs-2] a", "vm-105"});
   EXPECT_EQ(run.exitCode, 1);
   EXPECT_NE(run.err.find("Datastore 'nfs-2' not found in the cache"), std::string::npos) << run.err;
   // A path without brackets fails to parse, and the error quotes the text as given.
   run = Hub({"path", "no brackets"});
   EXPECT_EQ(run.exitCode, 1);
   EXPECT_NE(run.err.find("no brackets"), std::string::npos) << run.err;
   // An unknown kind of listing is a usage error with status 2.
   EXPECT_EQ(Hub({"inventory", "clusters"}).exitCode, 2);
}

class DrctlGeneratedInventoryTest : public DrctlInventoryTest {
protected:
   DrctlGeneratedInventoryTest() : DrctlInventoryTest(Generated()) {}
   static std::string Generated()
   {
      HubSim::FixtureScale scale;
      // The scale is parsed from comma-separated name=value pairs, and the counts that follow come
      // from it.
      HubSim::ParseFixtureScale("dc=2,clusters=2,hosts=2,datastores=3,networks=1,vms=25,seed=9", scale);
      return HubSim::GenerateFixture(scale);
   }
};

TEST_F(DrctlGeneratedInventoryTest, ListsTheGeneratedInventory)
{
   const Outcome vms = Hub({"inventory", "vms"});
   ASSERT_EQ(vms.exitCode, 0) << vms.err;
   // 25 machines make 25 rows, plus one header line, so 26 newlines.
   EXPECT_EQ(std::count(vms.out.begin(), vms.out.end(), '\n'), 26);
   const Outcome datastores = Hub({"inventory", "datastores", "--json"});
   ASSERT_EQ(datastores.exitCode, 0) << datastores.err;
   const nlohmann::json rows = nlohmann::json::parse(datastores.out);
   ASSERT_EQ(rows.size(), 6u);
   // Rows come back in order, so the first datastore carries the first generated mount path.
   EXPECT_EQ(rows[0]["mountPath"], "/volumes/gen-1");
}

} // namespace
