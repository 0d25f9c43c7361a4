// Hub connections against the simulated Hub on loopback: each connects through the front port's
// tunnel, negotiates the API version, reads the service content, logs in, logs out and closes.
// The baseline is what any client pays at least: a TLS handshake straight to the Hub's endpoint
// and one call that does nothing (the Hub's current time).

#include "ratioReporter.h"

#include <common/hubConnection.h>

#include <basalt/crypto.h>
#include <basalt/http.h>
#include <basalt/ssl.h>
#include <cairn/serviceInstance.h>
#include <hubsim/hub.h>
#include <orrery/soapStubAdapter.h>

#include <benchmark/benchmark.h>

#include <memory>

namespace {

// Each timed iteration runs this many full cycles, so one iteration's time covers 200 connections,
// and SetItemsProcessed multiplies by the same count to report a per-connection rate.
constexpr int Connections = 200;

HubSim::Hub& SimulatedHub()
{
   // The Hub is built and started on the first call through a function-local static, which C++
   // initializes once. It is never deleted, so both benchmarks reuse the same running Hub with the
   // same ports and thumbprint.
   static HubSim::Hub* hub = [] {
      HubSim::HubOptions options;
      // This is the only user the Hub is given; the login in the timed loop uses the same pair.
      options.users = {{"bench", "bench-password"}};
      auto* started = new HubSim::Hub(options);
      started->Start();
      return started;
   }();
   return *hub;
}

void BM_HubConnection(benchmark::State& state)
{
   HubSim::Hub& hub = SimulatedHub();
   // The factory is made once, outside the timed loop. It points at the front port, so every
   // connection goes through the tunnel and not to the Hub's endpoint directly.
   Basalt::Ref<Dr::HubSoapStubAdapterFactory> factory(
      new Dr::HubSoapStubAdapterFactory("127.0.0.1", hub.GetFrontPort(), hub.GetThumbprint(), false));
   for (auto _ : state) {
      for (int i = 0; i < Connections; ++i) {
         // A fresh Ref on each pass means each cycle builds a new connection, which is released
         // when the pass ends.
         Basalt::Ref<Dr::HubConnection> connection;
         Dr::CreateHubConnection(factory.Get(), static_cast<Basalt::Service::Logger*>(nullptr), connection);
         connection->LoginUser("bench", "bench-password");
         connection->Logout();
         connection->Close();
      }
   }
   // For example, 10 iterations report 2,000 items.
   state.SetItemsProcessed(state.iterations() * Connections);
}

void BM_TlsHandshakeAndNoOpCall(benchmark::State& state)
{
   HubSim::Hub& hub = SimulatedHub();
   Basalt::Ref<Basalt::Crypto::KeyStore> noKey;
   // The key store is built from empty inputs once, outside the loop, and serves only to create
   // the client's SSL context.
   Basalt::Crypto::CreateKeyStore({}, {}, {}, noKey);
   Basalt::Ref<Basalt::Ssl::SSLContext> context;
   Basalt::Ssl::CreateSSLContext(noKey.Get(), Basalt::Ssl::SupportTls12AndNewer, context);
   Basalt::Ref<Basalt::Http::ConnectionSpec> tcp;
   // This uses the Hub's own port and not the front port, so the baseline skips the tunnel.
   Basalt::Http::CreateTCPConnectionSpec("127.0.0.1", hub.GetPort(), tcp);
   Basalt::Ref<Basalt::Http::ConnectionSpec> spec;
   Basalt::Http::CreateSSLConnectionSpec(tcp.Get(), context.Get(), true, hub.GetThumbprint(), spec);
   // The service instance reference is shared by every call; only the user agent and adapter
   // change per pass.
   Basalt::Ref<Orrery::MoRef> instance(new Orrery::MoRef("cairn.ServiceInstance", "ServiceInstance"));
   for (auto _ : state) {
      for (int i = 0; i < Connections; ++i) {
         Basalt::Ref<Basalt::Http::UserAgent> userAgent;
         // A new user agent and adapter are made on each pass, so every pass pays for its own
         // connection, as each Hub connection does.
         Basalt::Http::CreateHttpUserAgent(spec.Get(), userAgent);
         Basalt::Ref<Orrery::StubAdapter> adapter;
         Orrery::CreateSoapStubAdapter(userAgent.Get(), "/sdk", Orrery::FindVersion("cairn25", "4.0"), nullptr,
                                       nullptr, std::nullopt, adapter);
         // DoNotOptimize keeps the call's result alive, so the call cannot be dropped as unused.
         benchmark::DoNotOptimize(Cairn::ServiceInstance(adapter.Get(), instance.Get()).CurrentTime());
         adapter->Close();
      }
   }
   state.SetItemsProcessed(state.iterations() * Connections);
}

// Wall time is measured because the in-process Hub does its share of the work outside the
// benchmark's own thread.
BENCHMARK(BM_HubConnection)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TlsHandshakeAndNoOpCall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
   // The entry ties the ratio name "connect" to the two benchmarks whose times are compared.
   return Bench::RunWithRatios(argc, argv, {{"connect", "BM_HubConnection", "BM_TlsHandshakeAndNoOpCall"}});
}
