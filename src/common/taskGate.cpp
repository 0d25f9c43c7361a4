#include <common/taskGate.h>

#include <common/sessionPreservingFunctor.h>

#include <basalt/messageFormatter.h>
#include <basalt/runTimeFailure.h>
#include <basalt/scopedLock.h>
#include <cairn/faults.h>

#include <mutex>
#include <string>
#include <utility>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Cairn::TaskInfo;

namespace {

Basalt::Service::Logger* CheckedLogger(Basalt::Service::Logger* logger)
{
   BASALT_ASSERT(logger != 0);
   return logger;
}

} // namespace

// How the tasks' state callbacks reach the gate without keeping it alive: the gate cuts the link
// when it goes, and a callback that comes later finds no gate.
class TaskGate::Link : public Basalt::ObjectImpl {
public:
   explicit Link(TaskGate* gate) : _gate(gate) {}

   // The gate, held, or null once it is going away.
   Ref<TaskGate> GetGate()
   {
      std::lock_guard<Basalt::System::SpinLock> guard(_lock);
      if (_gate == nullptr || !_gate->TryIncRef()) {
         return nullptr;
      }
      Ref<TaskGate> gate(_gate);
      _gate->DecRef();
      return gate;
   }

   void Cut()
   {
      std::lock_guard<Basalt::System::SpinLock> guard(_lock);
      _gate = nullptr;
   }

private:
   Basalt::System::SpinLock _lock;
   TaskGate* _gate;
};

TaskGate::TaskGate(Basalt::Service::Logger* logger) : _logger(CheckedLogger(logger)), _link(new Link(this)) {}

TaskGate::~TaskGate()
{
   _link->Cut();
}

void TaskGate::AddTask(SimpleTask* task)
{
   BASALT_ASSERT(task != 0);
   BASALT_ASSERT(GetRefCount() > 0);
   BASALT_ASSERT(task->GetRefCount() > 0);
   Basalt::System::MutexLocker lock(GetMutex());
   {
      // The task's lock spans the check and the registration, so the task cannot end in between:
      // the registration's immediate call would then count an end the gate never started.
      Basalt::System::ScopedWriteLock taskLock(task);
      const TaskInfo::State state = task->GetState();
      if (state != TaskInfo::queued) {
         const std::string message =
            Basalt::Service::MessageFormatter::ASPrint("Refusing task '%1' in state %2: only a queued task can be gated",
                                                       task->GetMoId(), state);
         LogInternal(_logger.Get(), 3, "%1", message);
         Orrery::ThrowFault<Cairn::Fault::InvalidState>(message);
      }
      task->AddStateCallback([link = _link](SimpleTask* ended, TaskInfo::State newState, Orrery::Any* result,
                                            Orrery::MethodFault* fault) {
         if (Ref<TaskGate> gate = link->GetGate()) {
            gate->TaskCleanup(ended, newState, result, fault);
         }
      });
   }
   _queue.push_back(PreserveSession(Basalt::Functor<void()>([held = Ref<SimpleTask>(task)] { held->Run(); })));
   FireQueuedTask();
}

void TaskGate::FireQueuedTask()
{
   BASALT_ASSERT(IsLocked());
   if (_runningCount >= 1 || _queue.empty()) {
      return;
   }
   const Basalt::Functor<void()> start = std::move(_queue.front());
   _queue.pop_front();
   start();
   ++_runningCount;
}

void TaskGate::TaskCleanup(SimpleTask* task, TaskInfo::State state, Orrery::Any*, Orrery::MethodFault*)
{
   if (state != TaskInfo::success && state != TaskInfo::error) {
      return;
   }
   LogInternal(_logger.Get(), 7, "Cleaning up gated task '%1'", task->GetMoId());
   Basalt::System::MutexLocker lock(GetMutex());
   --_runningCount;
   FireQueuedTask();
}

} // namespace Dr
