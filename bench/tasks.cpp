// Simple tasks against plain work items on the same thread pool; the functor scheduler against a
// hand-made serial queue on the same pool.

#include "ratioReporter.h"

#include <common/functorScheduler.h>
#include <common/simpleTask.h>

#include <basalt/lock.h>
#include <basalt/threadPool.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <utility>

namespace {

using Basalt::Ref;

constexpr int Batch = 100'000;

// Counts finished items and wakes the waiter when a whole batch is done.
class Countdown {
public:
   void Start(int count)
   {
      Basalt::System::MutexLocker lock(_mutex);
      _left = count;
   }
   void Done()
   {
      Basalt::System::MutexLocker lock(_mutex);
      if (--_left == 0) {
         _zero.Broadcast();
      }
   }
   void Wait()
   {
      Basalt::System::MutexLocker lock(_mutex);
      while (_left > 0) {
         _zero.Wait(_mutex);
      }
   }

private:
   Basalt::System::Mutex _mutex;
   Basalt::System::Condition _zero;
   int _left = 0;
};

class TrueTask : public Dr::SimpleTask, public Dr::OrreryLifetimeMixin {
public:
   explicit TrueTask(Basalt::Service::Logger* logger) : SimpleTask("Bench", logger, false) {}

protected:
   ~TrueTask() override = default;

   bool Work() override { return true; }
};

Basalt::Service::Logger* QuietLogger()
{
   static Ref<Basalt::Service::Logger> logger = [] {
      Ref<Basalt::Service::Logger> l;
      Basalt::Service::CreateLogger("bench", l);
      l->SetLevel(3);
      return l;
   }();
   return logger.Get();
}

void BM_SimpleTasks(benchmark::State& state)
{
   Countdown countdown;
   for (auto _ : state) {
      countdown.Start(Batch);
      for (int i = 0; i < Batch; ++i) {
         Ref<TrueTask> task(new TrueTask(QuietLogger()));
         task->AddStateCallback([&countdown](Dr::SimpleTask*, Cairn::TaskInfo::State s, Orrery::Any*, Orrery::MethodFault*) {
            if (s == Cairn::TaskInfo::success) {
               countdown.Done();
            }
         });
         task->Run();
      }
      countdown.Wait();
   }
   state.SetItemsProcessed(state.iterations() * Batch);
}

void BM_PlainWorkItems(benchmark::State& state)
{
   Countdown countdown;
   Basalt::System::ThreadPool* pool = Basalt::System::GetThreadPool();
   for (auto _ : state) {
      countdown.Start(Batch);
      for (int i = 0; i < Batch; ++i) {
         pool->QueueWork([&countdown] { countdown.Done(); });
      }
      countdown.Wait();
   }
   state.SetItemsProcessed(state.iterations() * Batch);
}

void BM_FunctorScheduler(benchmark::State& state)
{
   Countdown countdown;
   Ref<Dr::FunctorScheduler> scheduler(new Dr::FunctorScheduler);
   const Basalt::Functor<void()> empty([] {});
   for (auto _ : state) {
      countdown.Start(1);
      for (int i = 0; i < Batch; ++i) {
         scheduler->ScheduleFunctor(empty);
      }
      scheduler->ScheduleFunctor(Basalt::Functor<void()>([&countdown] { countdown.Done(); }));
      countdown.Wait();
   }
   state.SetItemsProcessed(state.iterations() * Batch);
}

// A mutex-guarded queue that one pool work item drains, started when work arrives and none runs.
class SerialQueue {
public:
   void Push(Basalt::Functor<void()> work)
   {
      Basalt::System::MutexLocker lock(_mutex);
      _queue.push_back(std::move(work));
      if (!_draining) {
         _draining = true;
         Basalt::System::GetThreadPool()->QueueWork([this] { Drain(); });
      }
   }

private:
   void Drain()
   {
      Basalt::Functor<void()> work;
      while (Pop(work)) {
         work();
         work.Clear();
      }
   }

   bool Pop(Basalt::Functor<void()>& work)
   {
      Basalt::System::MutexLocker lock(_mutex);
      if (_queue.empty()) {
         _draining = false;
         return false;
      }
      work = std::move(_queue.front());
      _queue.pop_front();
      return true;
   }

   Basalt::System::Mutex _mutex;
   std::deque<Basalt::Functor<void()>> _queue;
   bool _draining = false;
};

void BM_MutexQueueOnePoolWorker(benchmark::State& state)
{
   Countdown countdown;
   // Outlives the run: its last work item may still be stopping when the batch is done.
   static SerialQueue queue;
   const Basalt::Functor<void()> empty([] {});
   for (auto _ : state) {
      countdown.Start(1);
      for (int i = 0; i < Batch; ++i) {
         queue.Push(empty);
      }
      queue.Push([&countdown] { countdown.Done(); });
      countdown.Wait();
   }
   state.SetItemsProcessed(state.iterations() * Batch);
}

BENCHMARK(BM_SimpleTasks)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainWorkItems)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_FunctorScheduler)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_MutexQueueOnePoolWorker)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
   return Bench::RunWithRatios(argc, argv,
                               {{"tasks", "BM_SimpleTasks", "BM_PlainWorkItems"},
                                {"scheduler", "BM_FunctorScheduler", "BM_MutexQueueOnePoolWorker"}});
}
