// Simple tasks against plain work items on the same thread pool; the functor scheduler against a
// hand-made serial queue on the same pool.

#include "ratioReporter.h"

#include <common/functorScheduler.h>
#include <common/simpleTask.h>

#include <basalt/lock.h>
#include <basalt/threadPool.h>

#include <deque>
#include <utility>

namespace {

using Basalt::Ref;

constexpr int Batch = 100'000;

// Counts finished items and wakes the waiter when a whole batch is done.
class Countdown {
public:
   // Start must come before any Done of the batch. Only the Done that takes _left to zero
   // broadcasts: after Start(3), the third Done wakes the waiters.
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
   // The loop rechecks _left after each wake, so a spurious wakeup waits again. A Wait that starts
   // after the count already reached zero returns at once.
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

   // Work does nothing but succeed, so the time measured is that of running tasks, not of any work
   // inside them.
   bool Work() override { return true; }
};

// The static Ref builds the logger once, at level 3, and keeps it for the process. Every TrueTask
// of every run shares it.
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

void SimpleTasks()
{
   Countdown countdown;
   countdown.Start(Batch);
   for (int i = 0; i < Batch; ++i) {
      Ref<TrueTask> task(new TrueTask(QuietLogger()));
      // Only a success report counts down. Each task must report success once, or the count stays
      // above zero and Wait does not return.
      task->AddStateCallback([&countdown](Dr::SimpleTask*, Cairn::TaskInfo::State s, Orrery::Any*, Orrery::MethodFault*) {
         if (s == Cairn::TaskInfo::success) {
            countdown.Done();
         }
      });
      task->Run();
   }
   countdown.Wait();
}

void PlainWorkItems()
{
   Countdown countdown;
   Basalt::System::ThreadPool* pool = Basalt::System::GetThreadPool();
   countdown.Start(Batch);
   for (int i = 0; i < Batch; ++i) {
      // Each item only counts down, so the time is the pool's own cost per item.
      pool->QueueWork([&countdown] { countdown.Done(); });
   }
   countdown.Wait();
}

void FunctorScheduler()
{
   Ref<Dr::FunctorScheduler> scheduler(new Dr::FunctorScheduler);
   const Basalt::Functor<void()> empty([] {});
   Countdown countdown;
   countdown.Start(1);
   for (int i = 0; i < Batch; ++i) {
      scheduler->ScheduleFunctor(empty);
   }
   // Only this last functor counts down, so Wait returns once it has run. The Batch empty functors
   // before it give no signal of their own.
   scheduler->ScheduleFunctor(Basalt::Functor<void()>([&countdown] { countdown.Done(); }));
   countdown.Wait();
}

// A mutex-guarded queue that one pool work item drains, started when work arrives and none runs.
class SerialQueue {
public:
   void Push(Basalt::Functor<void()> work)
   {
      Basalt::System::MutexLocker lock(_mutex);
      _queue.push_back(std::move(work));
      // The check and the flag are under the same mutex as the push. So two pushes never start two
      // drainers, and a push while one drains only adds to the queue.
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
         // Clear drops the finished functor and its captures before the lock is taken again for
         // the next one.
         work.Clear();
      }
   }

   bool Pop(Basalt::Functor<void()>& work)
   {
      Basalt::System::MutexLocker lock(_mutex);
      if (_queue.empty()) {
         // The flag is cleared in the same locked section that finds the queue empty. A Push that
         // follows therefore sees it false and starts a new drain item.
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

void MutexQueueOnePoolWorker()
{
   // Outlives the run: its last work item may still be stopping when the batch is done.
   static SerialQueue queue;
   const Basalt::Functor<void()> empty([] {});
   Countdown countdown;
   countdown.Start(1);
   for (int i = 0; i < Batch; ++i) {
      // The single drainer takes items front to back, so the countdown item pushed last runs after
      // every empty one.
      queue.Push(empty);
   }
   queue.Push([&countdown] { countdown.Done(); });
   countdown.Wait();
}

} // namespace

int main(int argc, char** argv)
{
   // Each pair is registered to run in turns. RunWithRatios names each ratio with the two
   // benchmarks it sets against each other.
   Bench::RegisterInterleaved({"BM_SimpleTasks", SimpleTasks, Batch}, {"BM_PlainWorkItems", PlainWorkItems, Batch});
   Bench::RegisterInterleaved({"BM_FunctorScheduler", FunctorScheduler, Batch},
                              {"BM_MutexQueueOnePoolWorker", MutexQueueOnePoolWorker, Batch});
   return Bench::RunWithRatios(argc, argv,
                               {{"tasks", "BM_SimpleTasks", "BM_PlainWorkItems"},
                                {"scheduler", "BM_FunctorScheduler", "BM_MutexQueueOnePoolWorker"}});
}
