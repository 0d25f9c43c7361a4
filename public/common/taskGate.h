#pragma once
// Runs the local tasks handed to it one at a time, in the order they were handed over.

#include <common/simpleTask.h>

#include <basalt/functor.h>
#include <basalt/lock.h>
#include <basalt/logger.h>
#include <basalt/object.h>
#include <basalt/threadSafety.h>

#include <cstdint>
#include <deque>

namespace Dr {

// A caller that must not let two operations of one kind overlap adds each new task to the gate
// instead of running it. The gate starts the first task at once and each further one when the task
// before it has ended, in success or in error; the next task's Run() is called on the thread that
// ended the previous one.
//
// The gate's lock is taken both inside a task's state change (with the task's write lock held) and
// before a task's lock (AddTask): a thread that calls AddTask must hold no task's lock.
//
// Tasks do not keep the gate alive. When the gate goes, the tasks still waiting in it stay queued
// and are never started by it; a task it started may still end, and is then no concern of the gate.
class TaskGate : public Basalt::System::LockableObjectImpl, public Basalt::ObjectImpl {
public:
   explicit TaskGate(Basalt::Service::Logger* logger);

   // The caller holds references to the gate and to task (a run-time failure otherwise): the
   // tasks reach the gate through its count, so a gate held by none would start no further task.
   // task must be queued: the gate starts it itself. A task in any other state is refused with
   // Cairn::Fault::InvalidState and the gate is left as it was. Throws what the start of the
   // first waiting task throws (that task then is off the queue and the next one starts on the
   // next AddTask or when a started task ends).
   void AddTask(SimpleTask* task);

protected:
   // Only the last reference ends a gate.
   ~TaskGate() override;

private:
   class Link;

   void FireQueuedTask() BASALT_REQUIRES(this);
   // The gate's state callback on each task it holds.
   void TaskCleanup(SimpleTask* task, Cairn::TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* fault);

   Basalt::Ref<Basalt::Service::Logger> _logger;
   uint32_t _runningCount BASALT_GUARDED_BY(this) = 0;
   std::deque<Basalt::Functor<void()>> _queue BASALT_GUARDED_BY(this);
   const Basalt::Ref<Link> _link;
};

} // namespace Dr
