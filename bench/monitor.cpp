// What watching Hub objects costs.
// - One property change reaching one waiting WaitForUpdates while the same session has 10,000 idle
//   filters on objects the change does not touch, against the same with 10 idle filters: a change
//   costs what it touches (RATIO fanout).

#include "ratioReporter.h"

#include <orrery/adapterServer.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/core/propertyCollectorImpl.h>
#include <orrery/managedObject.h>
#include <orrery/stubAdapter.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using PC = Orrery::Core::PropertyCollector;

const Orrery::Type& GaugeType()
{
   static const Orrery::Type& type =
      Orrery::Type::DefineManaged("monitorBench.Gauge", nullptr, {{"level", &Orrery::Boxed<int64_t>::StaticType(), true}});
   return type;
}

// A served object with one property that the benchmark changes.
class Gauge : public Orrery::ManagedObjectImpl, public Basalt::ObjectImpl {
public:
   explicit Gauge(std::string id) : ManagedObjectImpl(std::move(id)) {}
   const Orrery::Type& GetType() const override { return GaugeType(); }

   void Set(int64_t level)
   {
      {
         std::lock_guard<std::mutex> lock(_mutex);
         _level = level;
      }
      _RecordAssign("level");
   }

protected:
   bool _ReadProperty(const std::string& name, Ref<Orrery::Any>& value) override
   {
      if (name != "level") {
         return false;
      }
      std::lock_guard<std::mutex> lock(_mutex);
      value = Orrery::Box(_level);
      return true;
   }

private:
   std::mutex _mutex;
   int64_t _level = 0;
};

// A server whose collector holds, for one session, one filter on the watched gauge and idle filters
// on gauges of their own.
class Watched {
public:
   explicit Watched(int idleFilters)
      : _collector(new Orrery::Core::PropertyCollectorImpl(&_server, "collector")),
        _watched(Serve("watched")),
        _stub(new PC(Ref<Orrery::StubAdapter>(new Orrery::LocalStubAdapter(
                        &_server, Ref<Orrery::Session>(new Orrery::Session("bench", "bench", static_cast<Basalt::Object*>(nullptr))).Get()))
                        .Get(),
                     _collector->_GetRef()))
   {
      _server.RegisterObject(_collector.Get());
      Watch(*_watched);
      for (int i = 0; i < idleFilters; ++i) {
         Watch(*Serve("idle-" + std::to_string(i)));
      }
      _version = _stub->WaitForUpdates("")->GetVersion();
   }

   ~Watched()
   {
      _collector->Shutdown();
      for (const Ref<Gauge>& gauge : _gauges) {
         _server.UnregisterObject(gauge.Get());
      }
      _server.UnregisterObject(_collector.Get());
   }

   // From the change to the answer of the poll that waited for it.
   double ChangeToAnswerSeconds(int64_t level)
   {
      const size_t before = _collector->GetPollCount();
      auto answer = std::async(std::launch::async, [this] { return _stub->WaitForUpdates(_version); });
      while (_collector->GetPollCount() == before) {
         std::this_thread::yield();
      }
      const auto start = std::chrono::steady_clock::now();
      _watched->Set(level);
      _version = answer.get()->GetVersion();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   }

private:
   Ref<Gauge> Serve(const std::string& id)
   {
      Ref<Gauge> gauge(new Gauge(id));
      _server.RegisterObject(gauge.Get());
      _gauges.push_back(gauge);
      return gauge;
   }

   void Watch(Gauge& gauge)
   {
      Ref<PC::FilterSpec> spec(new PC::FilterSpec({new PC::PropertySpec(GaugeType().GetName(), {"level"})},
                                                  {new PC::ObjectSpec(gauge._GetRef())}));
      _stub->CreateFilter(spec.Get(), false);
   }

   Orrery::AdapterServer _server;
   const Ref<Orrery::Core::PropertyCollectorImpl> _collector;
   std::vector<Ref<Gauge>> _gauges;
   const Ref<Gauge> _watched;
   const Ref<PC> _stub;
   std::string _version;
};

void MeasureChange(benchmark::State& state, int idleFilters)
{
   Watched watched(idleFilters);
   int64_t level = 0;
   for (auto _ : state) {
      state.SetIterationTime(watched.ChangeToAnswerSeconds(++level));
   }
}

void BM_ChangeAmong10000IdleFilters(benchmark::State& state)
{
   MeasureChange(state, 10000);
}
BENCHMARK(BM_ChangeAmong10000IdleFilters)->Unit(benchmark::kMicrosecond)->UseManualTime();

void BM_ChangeAmong10IdleFilters(benchmark::State& state)
{
   MeasureChange(state, 10);
}
BENCHMARK(BM_ChangeAmong10IdleFilters)->Unit(benchmark::kMicrosecond)->UseManualTime();

} // namespace

int main(int argc, char** argv)
{
   return Bench::RunWithRatios(argc, argv, {{"fanout", "BM_ChangeAmong10000IdleFilters", "BM_ChangeAmong10IdleFilters"}});
}
