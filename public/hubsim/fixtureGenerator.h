#pragma once
// Inventories of any size for tests and benchmarks: the same scale and seed always give the same
// fixture text.

#include <cstdint>
#include <string>

namespace HubSim {

struct FixtureScale {
   int datacenters = 1;
   int clustersPerDatacenter = 2;
   int hostsPerCluster = 2;
   int datastoresPerDatacenter = 4;
   int networksPerDatacenter = 2; // plus one distributed switch with that many portgroups
   int vms = 20;                  // over all datacenters; each lands in a cluster the seed picks
   uint32_t seed = 1;
};

// The inventory as fixture JSON (see HubOptions::fixtureJson). Every host of a datacenter mounts
// its datastores under "/volumes/gen-<datastore number>"; every fifth machine is a template (no
// pool). Basalt::InvalidArgumentException for a negative count or a datacenter without cluster
// or host.
std::string GenerateFixture(const FixtureScale& scale);

// "dc=2,clusters=3,hosts=4,datastores=5,networks=2,vms=1000,seed=7" (any subset, any order) onto
// scale; Basalt::InvalidArgumentException for an unknown key or a bad number.
void ParseFixtureScale(const std::string& text, FixtureScale& scale);

} // namespace HubSim
