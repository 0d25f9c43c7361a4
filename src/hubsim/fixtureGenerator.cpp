/*
 * Builds a fixture JSON text in the shape the Hub loads. A root folder holds datacenters, and each
 * datacenter has machine, host, storage and network folders. It also has clusters of hosts, each
 * with a root pool and an environment browser, datastores mounted on every one of its hosts,
 * networks paired with portgroups on one switch, and virtual machines. Ids come from per-kind
 * counters, and placement comes from a Mersenne Twister seeded by the scale, so one scale always
 * yields the same text. Objects carry their own cross-reference lists, such as a host's VMs, which
 * later loops append to.
 */
#include <hubsim/fixtureGenerator.h>

#include <basalt/exception.h>

#include <nlohmann/json.hpp>

#include <random>
#include <vector>

namespace HubSim {

using nlohmann::json;

namespace {

// Numbers ids per kind starting from 1: the first Next("folder") gives folder-1 and the next gives
// folder-2, whatever other kinds have been issued.
class IdMaker {
public:
   std::string Next(const std::string& kind) { return kind + "-" + std::to_string(++_counts[kind]); }

private:
   std::map<std::string, int> _counts;
};

// Runtime state shared by every generated host.
json Runtime()
{
   return {{"connectionState", "connected"}, {"powerState", "poweredOn"}, {"inMaintenanceMode", false}};
}

// Holds what VM placement needs from a datacenter. pools and hosts are parallel, so one index
// picks a cluster's pool and its first host together; datastores and datastoreNames are also
// parallel.
struct Datacenter {
   std::string vmFolder;
   std::vector<std::string> pools;     // the clusters' root pools
   std::vector<std::string> hosts;     // per pool, in the same order: the first host of its cluster
   std::vector<std::string> datastores;
   std::vector<std::string> datastoreNames;
   std::vector<std::string> networks;
};

void Require(bool condition, const std::string& what)
{
   if (!condition) {
      throw Basalt::InvalidArgumentException("Fixture scale: " + what);
   }
}

} // namespace

std::string GenerateFixture(const FixtureScale& scale)
{
   Require(scale.datacenters >= 1 && scale.clustersPerDatacenter >= 1 && scale.hostsPerCluster >= 1,
           "every datacenter needs a cluster with a host");
   Require(scale.datastoresPerDatacenter >= 0 && scale.networksPerDatacenter >= 0 && scale.vms >= 0,
           "counts are not negative");
   IdMaker ids;
   json objects = json::object();
   // The root is folder-1, so the first datacenter's four folders are folder-2 to folder-5.
   const std::string root = ids.Next("folder");
   objects[root] = {{"type", "Folder"}, {"name", "Root"}, {"childType", {"Folder", "Datacenter"}}, {"childEntity", json::array()}};
   std::vector<Datacenter> datacenters;
   for (int d = 0; d < scale.datacenters; ++d) {
      Datacenter dc;
      const std::string id = ids.Next("datacenter");
      dc.vmFolder = ids.Next("folder");
      const std::string hostFolder = ids.Next("folder");
      const std::string datastoreFolder = ids.Next("folder");
      const std::string networkFolder = ids.Next("folder");
      objects[root]["childEntity"].push_back(id);
      objects[dc.vmFolder] = {{"type", "Folder"}, {"name", "machines"}, {"childType", {"VirtualMachine"}}, {"childEntity", json::array()}};
      objects[hostFolder] = {{"type", "Folder"}, {"name", "hosts"}, {"childType", {"ComputeResource"}}, {"childEntity", json::array()}};
      objects[datastoreFolder] = {{"type", "Folder"}, {"name", "storage"}, {"childType", {"Datastore"}}, {"childEntity", json::array()}};
      objects[networkFolder] = {{"type", "Folder"}, {"name", "networks"}, {"childType", {"Network", "DistributedVirtualSwitch"}},
                                {"childEntity", json::array()}};
      std::vector<std::string> allHosts;
      for (int c = 0; c < scale.clustersPerDatacenter; ++c) {
         const std::string cluster = ids.Next("cluster");
         const std::string pool = ids.Next("pool");
         const std::string browser = ids.Next("browser");
         json hosts = json::array();
         for (int h = 0; h < scale.hostsPerCluster; ++h) {
            const std::string host = ids.Next("host");
            hosts.push_back(host);
            allHosts.push_back(host);
            // Each host starts with empty vm and datastore lists; the datastore and VM loops
            // append to them.
            objects[host] = {{"type", "HostSystem"}, {"name", host + ".gen.test"}, {"runtime", Runtime()},
                             {"vm", json::array()}, {"datastore", json::array()}};
         }
         objects[hostFolder]["childEntity"].push_back(cluster);
         objects[cluster] = {{"type", "ClusterComputeResource"}, {"name", "gen-" + cluster}, {"host", hosts},
                             {"resourcePool", pool}, {"environmentBrowser", browser}};
         objects[pool] = {{"type", "ResourcePool"}, {"name", "root-pool"}, {"owner", cluster}, {"vm", json::array()}};
         objects[browser] = {{"type", "EnvironmentBrowser"},
                             {"descriptors", {{{"key", "hw-13"}, {"host", hosts}, {"createSupported", true}, {"defaultConfigOption", true}}}}};
         dc.pools.push_back(pool);
         // Only the first host of a cluster is recorded, so every VM placed in that cluster runs
         // on it.
         dc.hosts.push_back(hosts.front());
      }
      // Zero datastores is allowed; VMs in such a datacenter then get no files and no datastore.
      for (int s = 0; s < scale.datastoresPerDatacenter; ++s) {
         const std::string datastore = ids.Next("datastore");
         const std::string name = "gen-" + datastore;
         // The path takes the number after the dash, so datastore-3 mounts at /volumes/gen-3.
         const std::string path = "/volumes/gen-" + datastore.substr(datastore.find('-') + 1);
         json mounts = json::array();
         for (const std::string& host : allHosts) {
            mounts.push_back({{"key", host}, {"mountInfo", {{"path", path}, {"accessMode", "readWrite"}}}});
            // Every host of the datacenter mounts every datastore.
            objects[host]["datastore"].push_back(datastore);
         }
         objects[datastoreFolder]["childEntity"].push_back(datastore);
         // A capacity of 2^40 with free space of 2^38 leaves a quarter free.
         objects[datastore] = {
            {"type", "Datastore"}, {"name", name},
            {"info", {{"name", name}, {"url", "ds://" + path + "/"}, {"freeSpace", 1LL << 38}, {"maxFileSize", 1LL << 36}}},
            {"summary", {{"datastore", datastore}, {"name", name}, {"url", "ds://" + path + "/"}, {"capacity", 1LL << 40},
                         {"freeSpace", 1LL << 38}, {"accessible", true}, {"multipleHostAccess", true}, {"type", "BLOCK"}}},
            {"host", mounts}, {"vm", json::array()}};
         dc.datastores.push_back(datastore);
         dc.datastoreNames.push_back(name);
      }
      // One switch is made per datacenter even with no networks; its portgroup list then stays
      // empty.
      const std::string dvs = ids.Next("switch");
      json portgroups = json::array();
      for (int n = 0; n < scale.networksPerDatacenter; ++n) {
         const std::string network = ids.Next("network");
         const std::string portgroup = ids.Next("portgroup");
         objects[network] = {{"type", "Network"}, {"name", "gen-" + network}, {"host", allHosts}};
         objects[portgroup] = {{"type", "DistributedVirtualPortgroup"}, {"name", "gen-" + portgroup}, {"key", portgroup},
                               {"config", {{"key", portgroup}, {"name", "gen-" + portgroup}, {"numPorts", 32},
                                           {"distributedVirtualSwitch", dvs}, {"type", "static"}}}};
         objects[networkFolder]["childEntity"].push_back(network);
         objects[networkFolder]["childEntity"].push_back(portgroup);
         portgroups.push_back(portgroup);
         dc.networks.push_back(network);
         dc.networks.push_back(portgroup);
      }
      // The uuid ends in d+1 zero-padded to 12 digits; for example, the second datacenter gives
      // 000000000002.
      objects[dvs] = {{"type", "DistributedVirtualSwitch"}, {"name", "gen-" + dvs},
                      {"uuid", "9e000000-0000-4000-8000-" + std::string(12 - std::to_string(d + 1).size(), '0') + std::to_string(d + 1)},
                      {"portgroup", portgroups}};
      objects[networkFolder]["childEntity"].push_back(dvs);
      objects[id] = {{"type", "Datacenter"}, {"name", "gen-dc-" + std::to_string(d + 1)}, {"vmFolder", dc.vmFolder},
                     {"hostFolder", hostFolder}, {"datastoreFolder", datastoreFolder}, {"networkFolder", networkFolder},
                     {"datastore", dc.datastores}, {"network", dc.networks}};
      datacenters.push_back(std::move(dc));
   }
   // Each VM draws in a fixed order: datacenter, then cluster, then a datastore only where the
   // datacenter has any. Changing the datastore counts therefore shifts the placement of later
   // VMs.
   std::mt19937 random(scale.seed);
   for (int v = 0; v < scale.vms; ++v) {
      // The scale checks above guarantee at least one datacenter, and at least one cluster in
      // each, so both moduli are nonzero.
      const Datacenter& dc = datacenters[random() % datacenters.size()];
      const size_t cluster = random() % dc.pools.size();
      const std::string vm = ids.Next("vm");
      const std::string name = "gen-" + vm;
      // Every fifth VM (v = 4, 9, 14, ...) is a template.
      const bool isTemplate = v % 5 == 4;
      json config = {{"name", name}, {"version", "hw-13"}, {"template", isTemplate}, {"guestId", "linux64"},
                     {"uuid", "7e000000-0000-4000-8000-" + std::string(12 - std::to_string(v + 1).size(), '0') + std::to_string(v + 1)}};
      json datastores = json::array();
      if (!dc.datastores.empty()) {
         const size_t datastore = random() % dc.datastores.size();
         // For example: "[gen-datastore-2] gen-vm-7/gen-vm-7.cfg".
         config["files"] = {{"vmPathName", "[" + dc.datastoreNames[datastore] + "] " + name + "/" + name + ".cfg"}};
         datastores.push_back(dc.datastores[datastore]);
         objects[dc.datastores[datastore]]["vm"].push_back(vm);
      }
      json machine = {{"type", "VirtualMachine"}, {"name", name}, {"config", config},
                      {"runtime", {{"host", dc.hosts[cluster]}, {"connectionState", "connected"}, {"powerState", "poweredOn"}}},
                      {"datastore", datastores}};
      // Templates get no resource pool and are left out of the pool's vm list, though their host
      // and folder still list them.
      if (!isTemplate) {
         machine["resourcePool"] = dc.pools[cluster];
         objects[dc.pools[cluster]]["vm"].push_back(vm);
      }
      objects[dc.hosts[cluster]]["vm"].push_back(vm);
      objects[dc.vmFolder]["childEntity"].push_back(vm);
      objects[vm] = machine;
   }
   return json{{"rootFolder", root}, {"objects", objects}}.dump();
}

// Reads comma-separated key=value items such as "dc=2,vms=50,seed=7" into scale. Keys not named
// keep their values, and empty text changes nothing. Values must be whole numbers from 0 to
// 10000000; the minimums GenerateFixture requires are not checked here.
void ParseFixtureScale(const std::string& text, FixtureScale& scale)
{
   const std::map<std::string, int*> counts = {
      {"dc", &scale.datacenters},     {"clusters", &scale.clustersPerDatacenter}, {"hosts", &scale.hostsPerCluster},
      {"datastores", &scale.datastoresPerDatacenter}, {"networks", &scale.networksPerDatacenter}, {"vms", &scale.vms}};
   size_t start = 0;
   while (start < text.size()) {
      size_t end = text.find(',', start);
      end = end == std::string::npos ? text.size() : end;
      const std::string item = text.substr(start, end - start);
      const size_t equals = item.find('=');
      const std::string key = item.substr(0, equals);
      const std::string value = equals == std::string::npos ? std::string() : item.substr(equals + 1);
      // A failed conversion leaves used at 0, so the check below rejects it; an item without '='
      // has an empty value and is rejected as well.
      size_t used = 0;
      long long number = -1;
      try {
         number = std::stoll(value, &used);
      } catch (const std::exception&) {
         used = 0;
      }
      if (used != value.size() || value.empty() || number < 0 || number > 10000000) {
         throw Basalt::InvalidArgumentException("Fixture scale: bad number in '" + item + "'");
      }
      auto count = counts.find(key);
      // The seed is bounded like the counts, so it fits in uint32_t.
      if (key == "seed") {
         scale.seed = static_cast<uint32_t>(number);
      } else if (count != counts.end()) {
         *count->second = static_cast<int>(number);
      } else {
         throw Basalt::InvalidArgumentException("Fixture scale: unknown key '" + key + "'");
      }
      // A trailing comma simply ends the loop; two commas in a row give an empty item, which
      // throws.
      start = end + 1;
   }
}

} // namespace HubSim
