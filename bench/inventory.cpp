// The inventory against the simulated Hub on loopback, over a generated inventory of 10,000
// machines:
// 1. GetVmLocations of every machine against a bare RetrieveContents with the same spec plus a
//    loop reading the five paths of each content ("RATIO inventory=").
// 2. MultiPropertyGetter of 3 properties of every machine against the same retrieval stored in a
//    hash map by "<id>:<path>" ("RATIO getter=").
// 3. How many Hub calls a cold datastore cache makes to resolve 1,000 names of 100 datastores
//    (printed, not timed).

#include "ratioReporter.h"

#include <common/datastoreCache.h>
#include <common/hubBrowser.h>
#include <common/multiPropertyGetter.h>

#include <cairn/virtualMachine.h>
#include <hubsim/fixtureGenerator.h>
#include <hubsim/hub.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/soapServer.h>
#include <orrery/tunnelProxy.h>

#include <support/testCertificates.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <unordered_map>

namespace {

using Basalt::Ref;
namespace PC = Orrery::Core;

// AllMachines names vm-1 through vm-10000, which matches the machine count the fixture is
// generated with.
constexpr int Machines = 10000;
// These are the five paths that the bare baseline reads from each retrieved content, in place of
// GetVmLocations.
const std::vector<std::string> LocationPaths = {"config.template", "config.files.vmPathName", "resourcePool", "parent",
                                                "name"};
// Both getter benchmarks fetch these three paths, so their retrievals ask for the same data.
const std::vector<std::string> GetterPaths = {"name", "config.files.vmPathName", "resourcePool"};

// A simulated Hub served as clients reach one: its endpoint behind a front port that tunnels
// "/sdkTunnel" to it, every call counted.
class BenchHub {
public:
   // Members are built in declaration order, so _hub exists before _soap takes its adapter server.
   // The front port starts last, after its tunnel target is known, so no client can reach it
   // before the tunnel is set up.
   explicit BenchHub(const HubSim::FixtureScale& scale)
      : _hub(Options(scale)), _soap(&_hub.GetAdapterServer(), SoapOptions()), _front(Orrery::TunnelProxy::Options())
   {
      _soap.Start();
      _soap.AddDocument(HubSim::Hub::VersionsPath, "text/xml", _hub.GetVersionsDocument());
      // The hook may run on server threads, which is why _calls is atomic. Every call served,
      // tunnelled or not, adds one.
      _soap.SetCallHook([this](const Orrery::SoapServer::CallInfo&) { ++_calls; });
      _front.AddTarget(HubSim::Hub::TunnelPath, "127.0.0.1", _soap.GetPort());
      _front.Start();
   }

   // Each connection gets a factory of its own, aimed at the front port and pinned to this
   // server's thumbprint. The connection comes back logged in, and the caller must close it.
   Ref<Dr::HubConnection> Connect()
   {
      Ref<Dr::HubSoapStubAdapterFactory> factory(
         new Dr::HubSoapStubAdapterFactory("127.0.0.1", _front.GetPort(), _soap.GetThumbprint(), false));
      Ref<Dr::HubConnection> connection;
      Dr::CreateHubConnection(factory.Get(), static_cast<Basalt::Service::Logger*>(nullptr), connection);
      connection->LoginUser("bench", "bench-password");
      return connection;
   }
   int Calls() const { return _calls.load(); }

private:
   // This is static so the member-initializer list can call it before any member exists.
   static HubSim::HubOptions Options(const HubSim::FixtureScale& scale)
   {
      HubSim::HubOptions options;
      options.users = {{"bench", "bench-password"}};
      options.fixtureJson = HubSim::GenerateFixture(scale);
      return options;
   }
   static Orrery::SoapServer::Options SoapOptions()
   {
      TestSupport::CertSpec spec;
      spec.subject = {{"CN", "bench-hub"}};
      spec.subjectAltName = "IP:127.0.0.1";
      TestSupport::TestKey key = TestSupport::MakeKey();
      TestSupport::TestCert certificate = TestSupport::MakeCertificate(key.get(), spec);
      Orrery::SoapServer::Options options;
      Basalt::Crypto::CreateKeyStore(TestSupport::KeyDer(key.get()), TestSupport::Der(certificate.get()), {},
                                     options.identity);
      return options;
   }

   HubSim::Hub _hub;
   Orrery::SoapServer _soap;
   Orrery::TunnelProxy _front;
   std::atomic<int> _calls{0};
};

BenchHub& MachinesHub()
{
   // This Hub is built once and never deleted, and all four benchmarks share it. Its first use is
   // the Connect before a timed loop, so generating the fixture is never timed. The layout is 2
   // datacenters of 5 clusters of 4 hosts each, with 10 datastores per datacenter.
   static BenchHub* hub = [] {
      HubSim::FixtureScale scale;
      scale.datacenters = 2;
      scale.clustersPerDatacenter = 5;
      scale.hostsPerCluster = 4;
      scale.datastoresPerDatacenter = 10;
      scale.vms = Machines;
      return new BenchHub(scale);
   }();
   return *hub;
}

Ref<Orrery::DataArray> AllMachines()
{
   // The array is typed for MoRef items. Ids are 1-based to match the loop bound.
   Ref<Orrery::DataArray> vms(new Orrery::DataArray(Orrery::MoRef::StaticType()));
   for (int v = 1; v <= Machines; ++v) {
      vms->Append(new Orrery::MoRef(Cairn::VirtualMachine::StaticType().GetName(), "vm-" + std::to_string(v)));
   }
   return vms;
}

// The spec has one ObjectSpec per machine and a single PropertySpec for the machine type with the
// given paths, so a retrieval lists every machine once.
Ref<PC::PropertyCollector::FilterSpec> MachinesSpec(Orrery::DataArray* vms, const std::vector<std::string>& paths)
{
   std::vector<Ref<PC::PropertyCollector::ObjectSpec>> objectSpecs;
   for (size_t i = 0; i < vms->GetLength(); ++i) {
      objectSpecs.emplace_back(new PC::PropertyCollector::ObjectSpec(static_cast<Orrery::MoRef*>(vms->GetItem(i))));
   }
   return new PC::PropertyCollector::FilterSpec(
      {Ref<PC::PropertyCollector::PropertySpec>(
         new PC::PropertyCollector::PropertySpec(Cairn::VirtualMachine::StaticType().GetName(), paths))},
      objectSpecs);
}

void BM_GetVmLocations(benchmark::State& state)
{
   Ref<Dr::HubConnection> connection = MachinesHub().Connect();
   Ref<Dr::HubBrowser> browser(new Dr::HubBrowser(connection.Get(), nullptr));
   Ref<Orrery::DataArray> vms = AllMachines();
   for (auto _ : state) {
      // The map is made fresh on each iteration, so results never accumulate across iterations.
      Dr::HubBrowser::MoRefMap<Dr::HubBrowser::VmLocation> locations;
      browser->GetVmLocations(vms.Get(), locations);
      benchmark::DoNotOptimize(locations.size());
   }
   state.SetItemsProcessed(state.iterations() * Machines);
   connection->Close();
}

void BM_BareRetrieveAndReadPaths(benchmark::State& state)
{
   Ref<Dr::HubConnection> connection = MachinesHub().Connect();
   Ref<Orrery::DataArray> vms = AllMachines();
   // The spec is built once, outside the loop, so only the retrieval and the reads are timed.
   Ref<PC::PropertyCollector::FilterSpec> spec = MachinesSpec(vms.Get(), LocationPaths);
   for (auto _ : state) {
      Ref<Orrery::DataArray> contents = connection->GetPropertyCollector()->RetrieveContents(spec.Get());
      size_t found = 0;
      for (auto* content : PC::ItemsOf<PC::PropertyCollector::ObjectContent>(contents.Get())) {
         for (const std::string& path : LocationPaths) {
            // For 10,000 machines and 5 paths, found can reach at most 50,000.
            found += content->FindProperty(path) != nullptr ? 1 : 0;
         }
      }
      benchmark::DoNotOptimize(found);
   }
   state.SetItemsProcessed(state.iterations() * Machines);
   connection->Close();
}

void BM_MultiPropertyGetter(benchmark::State& state)
{
   Ref<Dr::HubConnection> connection = MachinesHub().Connect();
   Ref<Orrery::DataArray> vms = AllMachines();
   for (auto _ : state) {
      // The getter is constructed and then destroyed inside the loop, so its construction and its
      // teardown are the timed work. DoNotOptimize on its address keeps the object from being
      // elided.
      const Dr::MultiPropertyGetter getter(vms.Get(), GetterPaths, connection.Get(), nullptr);
      benchmark::DoNotOptimize(&getter);
   }
   state.SetItemsProcessed(state.iterations() * Machines);
   connection->Close();
}

void BM_RetrieveIntoHashMap(benchmark::State& state)
{
   Ref<Dr::HubConnection> connection = MachinesHub().Connect();
   Ref<Orrery::DataArray> vms = AllMachines();
   for (auto _ : state) {
      // Unlike the bare baseline, the spec is rebuilt on every iteration, because the getter also
      // receives the machine refs and paths each time.
      Ref<PC::PropertyCollector::FilterSpec> spec = MachinesSpec(vms.Get(), GetterPaths);
      Ref<Orrery::DataArray> contents = connection->GetPropertyCollector()->RetrieveContents(spec.Get());
      std::unordered_map<std::string, Ref<Orrery::Any>> values;
      for (auto* content : PC::ItemsOf<PC::PropertyCollector::ObjectContent>(contents.Get())) {
         for (auto* prop : PC::ItemsOf<PC::PropertyCollector::DynamicProperty>(content->GetPropSet())) {
            // A key looks like "vm-7:name". emplace keeps the first value if a key repeats.
            values.emplace(content->GetObj()->GetId() + ":" + prop->GetName(), prop->GetVal());
         }
      }
      benchmark::DoNotOptimize(values.size());
   }
   state.SetItemsProcessed(state.iterations() * Machines);
   connection->Close();
}

// Each benchmark runs for at least 3 seconds of measured time.
BENCHMARK(BM_GetVmLocations)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_BareRetrieveAndReadPaths)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_MultiPropertyGetter)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_RetrieveIntoHashMap)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// 100 datastores in one datacenter with 1,000 machines spread over them (with this seed every
// datastore holds one); the cache is told about every machine and asked for 1,000 names, each
// datastore's ten times, from cold.
void PrintColdCacheCalls()
{
   HubSim::FixtureScale scale;
   scale.datastoresPerDatacenter = 100;
   scale.vms = 1000;
   scale.seed = 3;
   // This is a separate Hub with a fixture of its own, not MachinesHub, and it is destroyed when
   // the function returns. Its call counter therefore counts only this cache's traffic.
   BenchHub hub(scale);
   Ref<Dr::HubConnection> connection = hub.Connect();
   Ref<Dr::DatastoreCache> cache(new Dr::DatastoreCache(connection.Get(), nullptr));
   // Every machine is added before the call counter is sampled, so calls made by AddVm are
   // excluded from the printed count.
   for (int v = 1; v <= scale.vms; ++v) {
      cache->AddVm(Ref<Orrery::MoRef>(new Orrery::MoRef(Cairn::VirtualMachine::StaticType().GetName(), "vm-" + std::to_string(v))).Get());
   }
   const int before = hub.Calls();
   int resolved = 0;
   // 10 rounds of 100 names make 1,000 lookups. Rounds after the first measure how much the cache
   // absorbs.
   for (int round = 0; round < 10; ++round) {
      for (int d = 1; d <= 100; ++d) {
         // resolved counts only the lookups that returned a reference.
         resolved += cache->GetRefByName("gen-datastore-" + std::to_string(d)) ? 1 : 0;
      }
   }
   std::printf("CALLS cold datastore cache: %d Hub calls for %d names of 100 datastores\n", hub.Calls() - before, resolved);
   connection->Close();
}

} // namespace

int main(int argc, char** argv)
{
   // This runs once, untimed, before the benchmarks, so its line prints ahead of their results.
   PrintColdCacheCalls();
   return Bench::RunWithRatios(argc, argv,
                               {{"inventory", "BM_GetVmLocations", "BM_BareRetrieveAndReadPaths"},
                                {"getter", "BM_MultiPropertyGetter", "BM_RetrieveIntoHashMap"}});
}
