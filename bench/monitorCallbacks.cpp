// The property monitor against the simulated Hub in this process, called through a local adapter
// on a logged-in session (part of bench_monitor: monitor.cpp's main prints the ratios):
// - monitor1=, monitor1000=: one change to the entry of its registration's callback, with 1 and with
//   1,000 idle registrations beside it, against a bare WaitForUpdates loop on a session that holds
//   the same filters and sees the same change;
// - register=: 1,000 RegisterCallback calls until every registration has had its first report,
//   against 1,000 bare CreateFilter calls and one "" poll that answers them all.

#include "hubSession.h"

#include <common/propertyMonitor.h>

#include <basalt/application.h>
#include <basalt/logger.h>
#include <orrery/core/propertyCollector.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Basalt::Ref;
using Dr::PropertyMonitor;
using PC = Orrery::Core::PropertyCollector;

constexpr int Registrations = 1000;

using Bench::SimulatedHub;
using Session = Bench::HubSession;

Ref<Orrery::MoRef> Vm(const char* id)
{
   return Ref<Orrery::MoRef>(new Orrery::MoRef("cairn.VirtualMachine", id));
}

Ref<PC::FilterSpec> NameOf(const char* vm)
{
   return Ref<PC::FilterSpec>(new PC::FilterSpec({new PC::PropertySpec("cairn.VirtualMachine", {"name"})},
                                                 {new PC::ObjectSpec(Vm(vm).Get())}));
}

// The last value seen by whoever watches the active object, and a wait for a given one.
class Seen {
public:
   void Set(int value)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      _value = value;
      _changed.notify_all();
   }
   void Await(int value)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait(lock, [&] { return _value == value; });
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   int _value = -1;
};

int ValueOf(Orrery::DataArray* changes)
{
   for (auto* change : Orrery::Core::ItemsOf<PC::Change>(changes)) {
      return std::stoi(Orrery::Unbox<std::string>(change->GetVal(), "-1"));
   }
   return -1;
}

// The active object's property that each round sets to the round's number.
constexpr const char* ActiveVm = "vm-101";
constexpr const char* IdleVm = "vm-102";
constexpr const char* ActivePath = "name";

void SetActive(int value)
{
   SimulatedHub().SetPropertyValue(ActiveVm, ActivePath, Orrery::Box(std::to_string(value)).Get());
}

Ref<PC::FilterSpec> ActiveSpec()
{
   return Ref<PC::FilterSpec>(new PC::FilterSpec({new PC::PropertySpec("cairn.VirtualMachine", {ActivePath})},
                                                 {new PC::ObjectSpec(Vm(ActiveVm).Get())}));
}

void MonitorChangeToCallback(benchmark::State& state, int idle)
{
   Session session;
   Ref<PropertyMonitor> monitor;
   Dr::CreatePropertyMonitor("bench-monitor", session.adapter.Get(), session.collector.Get(), nullptr, monitor);
   for (int i = 0; i < idle; ++i) {
      monitor->RegisterCallback(NameOf(IdleVm).Get(), [](Orrery::MoRef*, Orrery::DataArray*, bool) {}, false, false);
   }
   Seen seen;
   SetActive(0);
   monitor->RegisterCallback(ActiveSpec().Get(), [&](Orrery::MoRef*, Orrery::DataArray* changes, bool) {
      seen.Set(ValueOf(changes));
   }, false, false);
   seen.Await(0);
   int round = 0;
   for (auto _ : state) {
      SetActive(++round);
      seen.Await(round);
   }
   monitor->Stop(true);
}

void BarePollChangeToAnswer(benchmark::State& state, int idle)
{
   Session session;
   for (int i = 0; i < idle; ++i) {
      session.collector->CreateFilter(NameOf(IdleVm).Get(), false);
   }
   SetActive(0);
   const std::string active = session.collector->CreateFilter(ActiveSpec().Get(), false)->GetId();
   Seen seen;
   Bench::BarePollLoop poller(session.collector.Get(), [&](const std::string& filter, PC::ObjectUpdate* object) {
      if (filter == active) {
         seen.Set(ValueOf(object->GetChangeSet()));
      }
   });
   seen.Await(0);
   int round = 0;
   for (auto _ : state) {
      SetActive(++round);
      seen.Await(round);
   }
}

void BM_MonitorChange1(benchmark::State& state)
{
   MonitorChangeToCallback(state, 1);
}
void BM_MonitorChange1000(benchmark::State& state)
{
   MonitorChangeToCallback(state, Registrations);
}
void BM_BarePollChange1(benchmark::State& state)
{
   BarePollChangeToAnswer(state, 1);
}
void BM_BarePollChange1000(benchmark::State& state)
{
   BarePollChangeToAnswer(state, Registrations);
}

BENCHMARK(BM_MonitorChange1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BarePollChange1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_MonitorChange1000)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_BarePollChange1000)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// Counts the monitor's lines about ended filter destroys, so that the destroys a stop leaves
// running in the background are over before the next round is timed.
class DestroyCounter : public Basalt::Service::Writer, public Basalt::ObjectImpl {
public:
   void Write(const char*, size_t) override {}
   void Write(const Basalt::Service::LogRecord& record) override
   {
      if (record.message.rfind("Async call to Filter.Destroy", 0) == 0) {
         std::lock_guard<std::mutex> lock(_mutex);
         ++_ended;
         _changed.notify_all();
      }
   }
   void AwaitAndReset(int count)
   {
      std::unique_lock<std::mutex> lock(_mutex);
      _changed.wait(lock, [&] { return _ended >= count; });
      _ended = 0;
   }

private:
   std::mutex _mutex;
   std::condition_variable _changed;
   int _ended = 0;
};

void BM_MonitorRegister(benchmark::State& state)
{
   Ref<Basalt::Service::Logger> logger;
   Basalt::Service::GetApp()->GetLogManager()->GetLogger("bench-register", logger);
   Ref<DestroyCounter> destroys(new DestroyCounter);
   logger->AddWriter(destroys.Get());
   logger->SetPropagate(false);
   std::chrono::steady_clock::duration tail{};
   long answers = 0;
   for (auto _ : state) {
      state.PauseTiming();
      auto session = std::make_unique<Session>();
      std::mutex mutex;
      std::condition_variable reported;
      int reports = 0;
      auto count = [&](Orrery::MoRef*, Orrery::DataArray*, bool) {
         std::lock_guard<std::mutex> lock(mutex);
         if (++reports == Registrations) {
            reported.notify_all();
         }
      };
      Ref<PC::FilterSpec> spec = NameOf(IdleVm);
      state.ResumeTiming();
      Ref<PropertyMonitor> monitor;
      Dr::CreatePropertyMonitor("bench-register", session->adapter.Get(), session->collector.Get(), nullptr, monitor);
      for (int i = 0; i < Registrations; ++i) {
         monitor->RegisterCallback(spec.Get(), count, false, false);
      }
      const auto registered = std::chrono::steady_clock::now();
      {
         std::unique_lock<std::mutex> lock(mutex);
         reported.wait(lock, [&] { return reports == Registrations; });
      }
      tail += std::chrono::steady_clock::now() - registered;
      answers += session->counter->PollsAnswered();
      state.PauseTiming();
      logger->SetLevel(7);
      monitor->Stop(true);
      monitor.Reset();
      destroys->AwaitAndReset(Registrations);
      logger->SetLevel(Basalt::Service::Logger::InheritLevel);
      session.reset();
      state.ResumeTiming();
   }
   logger->RemoveWriter(destroys.Get());
   // From the last registration's return to the last first report, and the polls answered until
   // then: how long the last batch of creations waits, and how many batches a burst makes.
   state.counters["tail_ms"] = std::chrono::duration<double, std::milli>(tail).count() / state.iterations();
   state.counters["answers"] = static_cast<double>(answers) / state.iterations();
}

void BM_BareCreateFilterAndPoll(benchmark::State& state)
{
   for (auto _ : state) {
      state.PauseTiming();
      auto session = std::make_unique<Session>();
      Ref<PC::FilterSpec> spec = NameOf(IdleVm);
      state.ResumeTiming();
      for (int i = 0; i < Registrations; ++i) {
         benchmark::DoNotOptimize(session->collector->CreateFilter(spec.Get(), false));
      }
      benchmark::DoNotOptimize(session->collector->WaitForUpdates(""));
      state.PauseTiming();
      session.reset();
      state.ResumeTiming();
   }
}

// The CPU column counts every thread of the process (pool threads deliver), which load from outside
// the process hardly moves, unlike the wall time the ratio is taken from.
BENCHMARK(BM_MonitorRegister)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);
BENCHMARK(BM_BareCreateFilterAndPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->MinTime(2.0);

} // namespace
