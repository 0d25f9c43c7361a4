#pragma once
// Keeps the process's local tasks served while they run and for a while after they end.

#include <common/simpleTask.h>

#include <basalt/lock.h>
#include <basalt/logger.h>
#include <basalt/object.h>
#include <basalt/threadSafety.h>
#include <basalt/threadPool.h>

#include <cstdint>
#include <list>

namespace Dr {

// A task handed over is served through the process's adapter server, where callers find it by
// its identifier. A reap pass on the thread pool every REAP_INTERVAL notices the tasks that have
// ended and withdraws them at the pass after, so that clients can read their final information
// for one to two intervals after the end.
//
// Lock order: the manager, then a task (activation, withdrawal and the task information are taken
// under the manager's lock). Code that holds a task's lock must not call into the manager.
//
// A pending pass holds a reference to its manager: a manager cannot go while a pass may still run,
// and one that is let go still withdraws its tasks as they end before it goes.
class SimpleTaskManager : public Basalt::System::LockableObjectImpl, public Basalt::ObjectImpl {
public:
   // Microseconds between two reap passes.
   static constexpr int64_t REAP_INTERVAL = 60000000;

   // The process uses GetSimpleTaskManager(); tests make their own.
   SimpleTaskManager();

   // Activates a new task; an exception from the activation reaches the caller and leaves the
   // task kept (it is withdrawn as any other once it has ended).
   void AddTask(SimpleTask* task);
   // For a task that is already served.
   void AddExistingTask(SimpleTask* task);
   // Runs a pass as soon as the pool can, in place of the pending one.
   void ReapTasksNow();

protected:
   ~SimpleTaskManager() override = default;

   // No pass is pending.
   void ScheduleReap(int64_t delayMicros = REAP_INTERVAL) BASALT_REQUIRES(this);
   // The reap pass.
   void ReapCompletedTasks();

private:
   void KeepLocked(SimpleTask* task) BASALT_REQUIRES(this);
   void WithdrawCompletedTasksLocked() BASALT_REQUIRES(this);
   void MarkCompletedTasksLocked() BASALT_REQUIRES(this);

   // not yet seen ended, in the order added
   std::list<Basalt::Ref<SimpleTask>> _tasks BASALT_GUARDED_BY(this);
   // withdrawn at the next pass
   std::list<Basalt::Ref<SimpleTask>> _completedTasks BASALT_GUARDED_BY(this);
   // the pending pass; null when none
   Basalt::Ref<Basalt::System::ScheduledItem> _reapSI BASALT_GUARDED_BY(this);
   Basalt::Ref<Basalt::Service::Logger> _logger;
};

// The manager of the process, made on first use and never destroyed.
SimpleTaskManager* GetSimpleTaskManager();

} // namespace Dr
