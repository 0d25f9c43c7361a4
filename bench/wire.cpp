// The SOAP wire against the simulator over loopback TLS:
// - RetrieveContents of 10,000 virtual machines x 5 properties end to end, against parsing the same
//   response bytes with pugixml alone (RATIO retrieve), and in turns with a gSOAP service and client
//   made from recordService.gsoap answering the same records over loopback TLS (RATIO retrieve_vs_gsoap;
//   both calls go on a kept connection, so neither side's timed call connects or shakes hands);
// - the two ends of the same answer alone: writing its XML from its values, reading it back into values;
// - the server's own part in the process: the whole answer's tree in one string, against the objects
//   read as their answer is written in the pieces the server sends;
// - the client's peak memory for a retrieval of 100,000 objects, and that peak over the answer's
//   size, from a simulator in its own process so that only the client's memory counts;
// - change to delivery: a property changed in the simulator until the client's pending
//   WaitForUpdates returns, against a no-op call's round trip (RATIO watch, printed last).

#include "ratioReporter.h"
#ifdef DR_RECORD_PEER
#include "recordPeer.h"
#endif

#include <hubsim/hub.h>

#include <cairn/serviceInstance.h>
#include <cairn/sessionManager.h>
#include <cairn/virtualMachine.h>
#include <basalt/http.h>
#include <basalt/ssl.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/dataType.h>
#include <orrery/method.h>
#include <orrery/soap.h>
#include <orrery/soapStubAdapter.h>
#include <orrery/version.h>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Basalt::Ref;
using PC = Orrery::Core::PropertyCollector;

constexpr int RetrievedVms = 10'000;
constexpr int MeasuredVms = 100'000;
const char* const User = "bench";
const char* const Password = "bench-password";

// A root folder holding count virtual machines.
std::string MakeFixture(int count)
{
   std::ostringstream text;
   text << R"({"rootFolder": "folder-1", "objects": {"folder-1": {"type": "Folder", "name": "root", "childEntity": [)";
   for (int i = 1; i <= count; ++i) {
      text << (i > 1 ? "," : "") << "\"vm-" << i << "\"";
   }
   text << "]}";
   for (int i = 1; i <= count; ++i) {
      text << ",\n\"vm-" << i << R"(": {"type": "VirtualMachine", "name": "vm-)" << i
           << R"(", "config": {"name": "vm-)" << i << R"(", "version": "hw-13", "template": false, "files": {"vmPathName": "[datastore-)"
           << i % 7 << "] vm-" << i << "/vm-" << i << R"(.cfg"}}, "runtime": {"connectionState": "connected", "powerState": "poweredOn"}})";
   }
   text << "}}";
   return text.str();
}

Ref<PC::FilterSpec> AllVmsSpec()
{
   Ref<PC::TraversalSpec> children(new PC::TraversalSpec("Folder.childEntity", "cairn.Folder", "childEntity", false));
   Ref<PC::ObjectSpec> root(new PC::ObjectSpec(Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.Folder", "folder-1")), true,
                                               {Ref<PC::SelectionSpec>(children.Get())}));
   Ref<PC::PropertySpec> properties(new PC::PropertySpec(
      "cairn.VirtualMachine",
      {"name", "config.files.vmPathName", "config.template", "runtime.powerState", "runtime.connectionState"}));
   return new PC::FilterSpec({properties}, {root});
}

// A logged-in client of a Hub's front port.
struct Client {
   Ref<Orrery::StubAdapter> adapter;
   std::unique_ptr<PC> collector;

   Client(int frontPort, const std::string& thumbprint)
   {
      Ref<Basalt::Ssl::SSLContext> context;
      Basalt::Ssl::CreateSSLContext(nullptr, Basalt::Ssl::SupportTls12AndNewer, context);
      Ref<Basalt::Http::ConnectionSpec> spec;
      Basalt::Http::CreateTunneledSSLConnectionSpec("127.0.0.1", frontPort, "/sdkTunnel", context.Get(), false,
                                                    thumbprint, spec);
      Ref<Basalt::Http::UserAgent> agent;
      Basalt::Http::CreateHttpUserAgent(spec.Get(), agent);
      Orrery::CreateSoapStubAdapter(agent.Get(), "/sdkTunnel", Orrery::FindVersion("cairn25", "4.0"), nullptr, nullptr,
                                    std::nullopt, adapter);
      Cairn::ServiceInstance instance(adapter.Get(), Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.ServiceInstance", "ServiceInstance")));
      Ref<Cairn::ServiceInstanceContent> content = instance.RetrieveContent();
      Cairn::SessionManager(adapter.Get(), content->GetSessionManager()).Login(User, Password);
      collector = std::make_unique<PC>(adapter.Get(), content->GetPropertyCollector());
   }
   ~Client() { adapter->Close(); }
};

// The in-process Hub of the timed cases and its client.
struct Fixture {
   HubSim::Hub hub;
   std::unique_ptr<Client> client;
   std::string responseBytes;

   static HubSim::HubOptions Options()
   {
      HubSim::HubOptions options;
      options.fixtureJson = MakeFixture(RetrievedVms);
      options.users = {{User, Password}};
      return options;
   }
   Fixture() : hub(Options())
   {
      hub.Start();
      client = std::make_unique<Client>(hub.GetFrontPort(), hub.GetThumbprint());
      Ref<Orrery::DataArray> contents = client->collector->RetrieveContents(AllVmsSpec().Get());
      responseBytes = Orrery::Soap::SerializeResponse("urn:cairn25", PC::RetrieveContentsMethod(), contents.Get());
   }
   static Fixture& Get()
   {
      static Fixture* fixture = new Fixture;
      return *fixture;
   }
};

void BM_RetrieveEndToEnd(benchmark::State& state)
{
   Fixture& fixture = Fixture::Get();
   Ref<PC::FilterSpec> spec = AllVmsSpec();
   for (auto _ : state) {
      Ref<Orrery::DataArray> contents = fixture.client->collector->RetrieveContents(spec.Get());
      if (contents->GetLength() != RetrievedVms) {
         state.SkipWithError("wrong number of objects");
      }
   }
}
BENCHMARK(BM_RetrieveEndToEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RetrieveParseOnly(benchmark::State& state)
{
   const std::string& bytes = Fixture::Get().responseBytes;
   for (auto _ : state) {
      pugi::xml_document document;
      if (!document.load_buffer(bytes.data(), bytes.size())) {
         state.SkipWithError("not XML");
      }
      benchmark::DoNotOptimize(document.first_child());
   }
}
BENCHMARK(BM_RetrieveParseOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// The two ends of a retrieval on their own, to show where the end-to-end time goes: writing the
// answer's XML from its values, and reading the same bytes back into typed values.
void BM_AnswerWrite(benchmark::State& state)
{
   Fixture& fixture = Fixture::Get();
   Ref<Orrery::DataArray> contents = fixture.client->collector->RetrieveContents(AllVmsSpec().Get());
   for (auto _ : state) {
      benchmark::DoNotOptimize(Orrery::Soap::SerializeResponse("urn:cairn25", PC::RetrieveContentsMethod(), contents.Get()));
   }
}
BENCHMARK(BM_AnswerWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The server's own part of a retrieval, in the process: the answer as a whole tree written into one
// string (arg 0, as a server once made it), against the objects read as their answer is written in
// the pieces the server sends (arg 1). The pieces are dropped: their sending is the wire's.
void BM_ServerAnswer(benchmark::State& state)
{
   Fixture& fixture = Fixture::Get();
   const bool streamed = state.range(0) != 0;
   Ref<Orrery::Session> session(new Orrery::Session("bench-server", User, static_cast<Basalt::Object*>(nullptr)));
   Ref<Orrery::Activation> call(new Orrery::Activation(session.Get()));
   Ref<Orrery::DataArray> specs(new Orrery::DataArray(PC::FilterSpec::StaticType()));
   specs->Append(AllVmsSpec().Get());
   size_t bytes = 0;
   for (auto _ : state) {
      Orrery::Arguments args{specs};
      Ref<Orrery::Any> answer = Orrery::Dispatch(
         fixture.hub.GetAdapterServer(), *call, HubSim::Hub::PropertyCollectorId, PC::RetrieveContentsMethod(), args,
         streamed ? Orrery::LazyResult::Keep : Orrery::LazyResult::Materialise);
      Orrery::ActivationScope scope(*call);
      Orrery::Soap::SerializeResponse("urn:cairn25", PC::RetrieveContentsMethod(), answer.Get(),
                                      streamed ? size_t{64} << 10 : 0,
                                      [&](std::string&& piece) { bytes += piece.size(); });
   }
   benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_ServerAnswer)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnswerRead(benchmark::State& state)
{
   const std::string& bytes = Fixture::Get().responseBytes;
   for (auto _ : state) {
      benchmark::DoNotOptimize(Orrery::Soap::ParseResponse(std::string_view(bytes), PC::RetrieveContentsMethod()));
   }
}
BENCHMARK(BM_AnswerRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NoopRoundTrip(benchmark::State& state)
{
   Fixture& fixture = Fixture::Get();
   Cairn::ServiceInstance instance(fixture.client->adapter.Get(),
                                   Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.ServiceInstance", "ServiceInstance")));
   for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(instance.CurrentTime());
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
   }
}
BENCHMARK(BM_NoopRoundTrip)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_ChangeToDelivery(benchmark::State& state)
{
   Fixture& fixture = Fixture::Get();
   PC& collector = *fixture.client->collector;
   Ref<PC::FilterSpec> spec(new PC::FilterSpec(
      {new PC::PropertySpec("cairn.VirtualMachine", {"runtime.powerState"})},
      {new PC::ObjectSpec(Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.VirtualMachine", "vm-1")))}));
   Ref<Orrery::MoRef> filter = collector.CreateFilter(spec.Get(), true);
   std::string version = collector.WaitForUpdates("")->GetVersion();
   const Orrery::Type& powerState = Cairn::MachineRuntime::PowerStateType();
   const Ref<Orrery::Any> states[] = {Orrery::MakeEnumValue(powerState, "poweredOff"),
                                      Orrery::MakeEnumValue(powerState, "poweredOn")};
   // The state the machine is not in now: the benchmark runs more than once on one simulator.
   size_t turn = fixture.hub.Find("vm-1")->Get("runtime.powerState")->ToString() == "poweredOff" ? 1 : 0;
   for (auto _ : state) {
      auto answer = std::make_shared<std::promise<Ref<Orrery::Any>>>();
      fixture.client->adapter->InvokeAsync(collector.GetRef(), PC::WaitForUpdatesMethod(), {Orrery::Box(version)},
                                          [answer](Ref<Orrery::Any> result, std::exception_ptr error) {
                                             error ? answer->set_exception(error) : answer->set_value(result);
                                          });
      while (fixture.hub.GetWaitingPollCount() == 0) {
         std::this_thread::yield();
      }
      const auto start = std::chrono::steady_clock::now();
      fixture.hub.SetPropertyValue("vm-1", "runtime.powerState", states[turn++ % 2].Get());
      Ref<PC::UpdateSet> update = Orrery::ResultAs<PC::UpdateSet>(answer->get_future().get());
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      version = update->GetVersion();
   }
   PC::Filter(fixture.client->adapter.Get(), filter.Get()).Destroy();
}
BENCHMARK(BM_ChangeToDelivery)->Unit(benchmark::kMicrosecond)->UseManualTime();

#ifdef DR_RECORD_PEER
// The rounds against the peer, each one full call read into typed values.
void RetrieveOurs()
{
   static const Ref<PC::FilterSpec> spec = AllVmsSpec();
   if (Fixture::Get().client->collector->RetrieveContents(spec.Get())->GetLength() != RetrievedVms) {
      throw std::runtime_error("our retrieval: wrong number of objects");
   }
}

void RetrieveFromPeer()
{
   static Bench::RecordPeer* peer = new Bench::RecordPeer(RetrievedVms);
   if (peer->RetrieveAll() != RetrievedVms) {
      throw std::runtime_error("the peer's retrieval: wrong number of records");
   }
}
#endif

// --- the client's memory, against a simulator in a process of its own ---

long ReadStatusKiB(const char* field)
{
   std::ifstream status("/proc/self/status");
   std::string line;
   while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) {
         return std::stol(line.substr(std::string(field).size()));
      }
   }
   return -1;
}

struct Peak {
   long kib = -1; // the client's peak memory growth while it retrieved them; -1: not measured
   size_t answerBytes = 0; // the size of the answer on the wire, to set the peak against
};

// Runs hubsim on a fixture of count machines and retrieves them.
Peak MeasureClientPeak(int count)
{
   char fixturePath[] = "/tmp/hubsim-bench-XXXXXX";
   const int fd = mkstemp(fixturePath);
   if (fd < 0) {
      return Peak();
   }
   const std::string fixture = MakeFixture(count);
   const bool written = write(fd, fixture.data(), fixture.size()) == static_cast<ssize_t>(fixture.size());
   close(fd);
   int output[2];
   int input[2];
   if (!written || pipe(output) != 0 || pipe(input) != 0) {
      unlink(fixturePath);
      return Peak();
   }
   posix_spawn_file_actions_t actions;
   posix_spawn_file_actions_init(&actions);
   posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
   posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
   posix_spawn_file_actions_addclose(&actions, output[0]);
   posix_spawn_file_actions_addclose(&actions, input[1]);
   const std::string user = std::string(User) + ":" + Password;
   const char* argv[] = {HUBSIM_PROGRAM, "--fixture", fixturePath, "--user", user.c_str(), nullptr};
   pid_t child = 0;
   const int spawned = posix_spawn(&child, HUBSIM_PROGRAM, &actions, nullptr, const_cast<char**>(argv), environ);
   posix_spawn_file_actions_destroy(&actions);
   close(output[1]);
   close(input[0]);
   Peak peak;
   if (spawned == 0) {
      FILE* lines = fdopen(output[0], "r");
      int frontPort = 0;
      std::string thumbprint;
      char line[512];
      while (std::fgets(line, sizeof line, lines) != nullptr && std::string(line).find("ready") == std::string::npos) {
         char text[128];
         std::sscanf(line, "hubsim: front port 127.0.0.1:%d", &frontPort);
         if (std::sscanf(line, "hubsim: thumbprint %127s", text) == 1) {
            thumbprint = text;
         }
      }
      if (frontPort != 0) {
         Client client(frontPort, thumbprint);
         Ref<PC::FilterSpec> spec = AllVmsSpec();
         std::ofstream("/proc/self/clear_refs") << "5"; // the peak starts again from now
         const long before = ReadStatusKiB("VmRSS:");
         Ref<Orrery::DataArray> contents = client.collector->RetrieveContents(spec.Get());
         if (contents->GetLength() == static_cast<size_t>(count)) {
            peak.kib = ReadStatusKiB("VmHWM:") - before;
            peak.answerBytes =
               Orrery::Soap::SerializeResponse("urn:cairn25", PC::RetrieveContentsMethod(), contents.Get()).size();
         }
      }
      (void)!write(input[1], "quit\n", 5);
      waitpid(child, nullptr, 0);
      std::fclose(lines);
   } else {
      close(output[0]);
   }
   close(input[1]);
   unlink(fixturePath);
   return peak;
}

} // namespace

int main(int argc, char** argv)
{
   const Peak peak = MeasureClientPeak(MeasuredVms);
   if (peak.kib < 0) {
      std::printf("MEMORY client peak for %d objects: not measured (the simulator did not run)\n", MeasuredVms);
   } else {
      const double answerMiB = static_cast<double>(peak.answerBytes) / (1024.0 * 1024.0);
      std::printf("MEMORY client peak for %d objects x 5 properties: %.1f MiB, %.2fx the answer's %.1f MiB\n",
                  MeasuredVms, peak.kib / 1024.0, peak.kib / 1024.0 / answerMiB, answerMiB);
   }
   std::fflush(stdout);
#ifdef DR_RECORD_PEER
   Bench::RegisterInterleaved({"BM_RetrieveInTurns", RetrieveOurs}, {"BM_RetrieveGsoapPeer", RetrieveFromPeer});
#endif
   return Bench::RunWithRatios(argc, argv,
                               {{"retrieve", "BM_RetrieveEndToEnd", "BM_RetrieveParseOnly"},
                                {"retrieve_vs_gsoap", "BM_RetrieveInTurns", "BM_RetrieveGsoapPeer"},
                                {"watch", "BM_ChangeToDelivery", "BM_NoopRoundTrip"}});
}
