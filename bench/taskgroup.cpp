// Waiting on a group of Hub tasks: 500 tasks of the simulated Hub in this process, each stepped
// through 10 reports (9 progress steps, then success), from the first step until the waiter
// returns. The library's way (a multi-task wrapper on a property monitor, its gate, driving the
// step progress of a local task) against a bare client: one session, one filter per task and its
// own poll loop counting the tasks that ended (RATIO taskgroup). Each side's counter "polls" is
// the number of WaitForUpdates calls the Hub answered, per round.

#include "hubSession.h"
#include "ratioReporter.h"

#include <common/multiTaskWrapper.h>
#include <common/propertyMonitor.h>
#include <common/simpleTask.h>
#include <common/simpleTaskStepProgress.h>

#include <basalt/logger.h>
#include <orrery/core/propertyCollector.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Basalt::Ref;
using Cairn::TaskInfo;
using PC = Orrery::Core::PropertyCollector;

constexpr int Tasks = 500;
constexpr int Steps = 10;

Basalt::Service::Logger* QuietLogger()
{
   static Ref<Basalt::Service::Logger> logger = [] {
      Ref<Basalt::Service::Logger> l;
      Basalt::Service::CreateLogger("bench-taskgroup", l);
      l->SetLevel(3);
      return l;
   }();
   return logger.Get();
}

// The local task whose step the group's progress drives; it never runs.
class IdleTask : public Dr::SimpleTask, public Dr::OrreryLifetimeMixin {
public:
   explicit IdleTask(Basalt::Service::Logger* logger) : SimpleTask("BenchGroup", logger, false) {}

protected:
   ~IdleTask() override = default;
   bool Work() override { return true; }
};

// A round's tasks on the Hub, each scripted through its steps; withdrawn afterwards.
class HubTasks {
public:
   HubTasks()
   {
      std::vector<HubSim::TaskStep> script(Steps);
      for (int i = 0; i + 1 < Steps; ++i) {
         script[i].progress = (i + 1) * 100 / Steps;
      }
      script.back().state = "success";
      for (int i = 0; i < Tasks; ++i) {
         _ids.push_back(Bench::SimulatedHub().CreateTask("bench.group", script));
         _refs.emplace_back(new Orrery::MoRef("cairn.Task", _ids.back()));
      }
   }
   ~HubTasks()
   {
      for (const std::string& id : _ids) {
         Bench::SimulatedHub().Delete(id);
      }
   }
   HubTasks(const HubTasks&) = delete;
   HubTasks& operator=(const HubTasks&) = delete;

   Ref<Orrery::DataArray> Refs() const
   {
      Ref<Orrery::DataArray> array(new Orrery::DataArray(Orrery::MoRef::StaticType()));
      for (const Ref<Orrery::MoRef>& ref : _refs) {
         array->Append(ref.Get());
      }
      return array;
   }
   const std::vector<Ref<Orrery::MoRef>>& GetRefs() const { return _refs; }

   // Every task through its script, a step of every task at a time, as Hub work progresses.
   void Drive() const
   {
      for (int step = 0; step < Steps; ++step) {
         for (const std::string& id : _ids) {
            Bench::SimulatedHub().AdvanceTask(id);
         }
      }
   }

private:
   std::vector<std::string> _ids;
   std::vector<Ref<Orrery::MoRef>> _refs;
};

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since)
{
   return std::chrono::duration<double>(Clock::now() - since).count();
}

void BM_TaskGroupWrapper(benchmark::State& state)
{
   Bench::HubSession session;
   Ref<Dr::PropertyMonitor> monitor;
   Dr::CreatePropertyMonitor("bench-taskgroup-monitor", session.adapter.Get(), session.collector.Get(), nullptr,
                             monitor);
   long polls = 0;
   for (auto _ : state) {
      HubTasks tasks;
      Ref<IdleTask> local(new IdleTask(QuietLogger()));
      Dr::SimpleTaskStepProgress step(local.Get(), 100);
      std::atomic<int> ended{0};
      Dr::MultiTaskWrapper wrapper(monitor.Get(), QuietLogger(), step,
                                   [&](Orrery::MoRef*, TaskInfo::State, Orrery::Any*, Orrery::MethodFault*,
                                       Dr::MultiTaskWrapper&) { ++ended; });
      wrapper.AddTasks(tasks.Refs().Get());
      const long pollsBefore = session.counter->PollsAnswered();
      const Clock::time_point start = Clock::now();
      tasks.Drive();
      const bool succeeded = wrapper.WaitForCompletion(0);
      state.SetIterationTime(Seconds(start));
      polls += session.counter->PollsAnswered() - pollsBefore;
      if (!succeeded || ended != Tasks || local->GetProgress() != 100) {
         state.SkipWithError("the group did not end as scripted");
         break;
      }
   }
   monitor->Stop(true);
   state.counters["polls"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
}

// The bare client's view of one filter per task: counts the tasks whose state became final.
class EndedCounter {
public:
   void Add(const std::string& task)
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (_ended.insert(task).second && _ended.size() == static_cast<size_t>(Tasks)) {
         _all.notify_all();
      }
   }
   void AwaitAll()
   {
      std::unique_lock<std::mutex> lock(_mutex);
      _all.wait(lock, [&] { return _ended.size() == static_cast<size_t>(Tasks); });
   }

private:
   std::mutex _mutex;
   std::condition_variable _all;
   std::set<std::string> _ended;
};

bool IsFinalState(Orrery::Any* value)
{
   auto* named = dynamic_cast<Orrery::EnumValue*>(value);
   return named != nullptr && (named->GetValue() == TaskInfo::success || named->GetValue() == TaskInfo::error);
}

void BM_TaskGroupBarePoll(benchmark::State& state)
{
   long polls = 0;
   for (auto _ : state) {
      Bench::HubSession session;
      HubTasks tasks;
      for (const Ref<Orrery::MoRef>& task : tasks.GetRefs()) {
         Ref<PC::FilterSpec> spec(new PC::FilterSpec(
            {new PC::PropertySpec("cairn.Task", {"info.error", "info.result", "info.state", "info.progress"})},
            {new PC::ObjectSpec(task.Get())}));
         session.collector->CreateFilter(spec.Get(), true);
      }
      EndedCounter ended;
      Bench::BarePollLoop poller(session.collector.Get(), [&](const std::string&, PC::ObjectUpdate* object) {
         for (auto* change : Orrery::Core::ItemsOf<PC::Change>(object->GetChangeSet())) {
            if (change->GetName() == "info.state" && IsFinalState(change->GetVal())) {
               ended.Add(object->GetObj()->GetId());
            }
         }
      });
      const long pollsBefore = session.counter->PollsAnswered();
      const Clock::time_point start = Clock::now();
      tasks.Drive();
      ended.AwaitAll();
      state.SetIterationTime(Seconds(start));
      polls += session.counter->PollsAnswered() - pollsBefore;
   }
   state.counters["polls"] = benchmark::Counter(static_cast<double>(polls), benchmark::Counter::kAvgIterations);
}

BENCHMARK(BM_TaskGroupWrapper)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(BM_TaskGroupBarePoll)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

} // namespace

int main(int argc, char** argv)
{
   return Bench::RunWithRatios(argc, argv, {{"taskgroup", "BM_TaskGroupWrapper", "BM_TaskGroupBarePoll"}});
}
