#pragma once
// Moves tasks' progress on by itself during a step that reports nothing while it runs.

#include <common/simpleTask.h>

#include <basalt/lock.h>
#include <basalt/object.h>
#include <basalt/threadSafety.h>
#include <basalt/threadPool.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Dr {

// Advances its tasks from their common progress towards the end of a step worth stepPercentage,
// in equal increments spread over timeoutSec seconds, and stops when the share is used up, when
// every task has ended, or when it is stopped. A time-out of one second gives the whole share in
// one tick after that second.
//
// Ticks run on the thread pool, one at a time, under the timer's lock: the lock order is the
// timer, then a task. Code that holds a task's lock (its callbacks) must not start or stop the
// timer. Dropping the last reference to a running timer stops it.
class TaskTimer : public Basalt::System::LockableObjectImpl, public Basalt::ObjectImpl {
public:
   TaskTimer(SimpleTask* task, uint32_t stepPercentage, uint32_t timeoutSec);
   // Every task must stand at the same progress.
   TaskTimer(const std::vector<Basalt::Ref<SimpleTask>>& tasks, uint32_t stepPercentage, uint32_t timeoutSec);

   // The timer must be stopped; a restarted timer goes on from where it stood.
   void Start();
   // The timer must be running.
   void Stop();

protected:
   ~TaskTimer() override;

private:
   class TickTarget;
   friend class TaskTimerWrapper;

   // Runs in the constructor, before another thread can reach the timer.
   void Init() BASALT_NO_THREAD_SAFETY_ANALYSIS;
   void ScheduleNextIncrement() BASALT_REQUIRES(this);
   void Increment(TickTarget* target);
   // Whether a task is still going.
   bool AdvanceTasksLocked() BASALT_REQUIRES(this);
   // Stops the timer if it runs.
   void StopInt();
   void StopLocked() BASALT_REQUIRES(this);

   std::vector<Basalt::Ref<SimpleTask>> _tasks;
   int32_t _timeoutSec;
   int64_t _tickIntervalSec = 0;
   uint32_t _increment = 0;
   uint32_t _stepPercentage;
   bool _isStopped BASALT_GUARDED_BY(this) = true;
   uint32_t _currentProgress BASALT_GUARDED_BY(this) = 0;
   uint32_t _stepProgressMin = 0;
   uint32_t _stepProgressMax = 0;
   // the next tick; null when none
   Basalt::Ref<Basalt::System::ScheduledItem> _scheduledItem BASALT_GUARDED_BY(this);
   // how the ticks of this run reach the timer
   Basalt::Ref<TickTarget> _tickTarget BASALT_GUARDED_BY(this);
};

// Runs a timer for the scope of a step: started on construction, stopped on destruction.
class TaskTimerWrapper {
public:
   TaskTimerWrapper(SimpleTask* task, uint32_t stepPercentage, uint32_t timeoutSec);
   TaskTimerWrapper(const std::vector<Basalt::Ref<SimpleTask>>& tasks, uint32_t stepPercentage, uint32_t timeoutSec);
   // Stops the timer unless it was stopped already.
   ~TaskTimerWrapper();

   TaskTimerWrapper(const TaskTimerWrapper&) = delete;
   TaskTimerWrapper& operator=(const TaskTimerWrapper&) = delete;
   // Lives on the stack of the code that runs the step.
   static void* operator new(size_t) = delete;
   static void* operator new[](size_t) = delete;

   // The timer must still run.
   void Stop();
   // The progress at which the step ends.
   uint32_t GetStepProgressMax() const;

private:
   const Basalt::Ref<TaskTimer> _timer;
};

} // namespace Dr
