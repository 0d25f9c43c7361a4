#include <common/taskTimer.h>

#include <basalt/runTimeFailure.h>

#include <algorithm>
#include <mutex>

namespace Dr {

using Basalt::Ref;
using Basalt::System::MutexLocker;
using Cairn::TaskInfo;

namespace {

using int32 = int32_t;

std::vector<Ref<SimpleTask>> OneTask(SimpleTask* task)
{
   BASALT_ASSERT(task != 0);
   return {Ref<SimpleTask>(task)};
}

} // namespace

// What a pending tick holds instead of its timer. It reaches the timer only while somebody else
// still holds the timer, and only until the run it belongs to is stopped: a stopped, restarted or
// destroyed timer is never touched by the ticks of an earlier run.
class TaskTimer::TickTarget : public Basalt::ObjectImpl {
public:
   explicit TickTarget(TaskTimer* timer) : _timer(timer) {}

   // The timer, or null once cut loose or being destroyed.
   Ref<TaskTimer> Get()
   {
      std::lock_guard<Basalt::System::SpinLock> lock(_lock);
      Ref<TaskTimer> timer;
      if (_timer != nullptr && _timer->TryIncRef()) {
         timer = _timer;
         _timer->DecRef(); // timer holds its own reference now
      }
      return timer;
   }

   void CutLoose()
   {
      std::lock_guard<Basalt::System::SpinLock> lock(_lock);
      _timer = nullptr;
   }

private:
   Basalt::System::SpinLock _lock;
   TaskTimer* _timer;
};

TaskTimer::TaskTimer(SimpleTask* task, uint32_t stepPercentage, uint32_t timeoutSec)
   : TaskTimer(OneTask(task), stepPercentage, timeoutSec)
{}

TaskTimer::TaskTimer(const std::vector<Ref<SimpleTask>>& tasks, uint32_t stepPercentage, uint32_t timeoutSec)
   : _tasks(tasks), _timeoutSec(static_cast<int32_t>(timeoutSec)), _stepPercentage(stepPercentage)
{
   Init();
}

TaskTimer::~TaskTimer()
{
   StopInt();
}

void TaskTimer::Init()
{
   BASALT_ASSERT(!_tasks.empty());
   BASALT_ASSERT(_stepPercentage > 0);
   BASALT_ASSERT(_timeoutSec > 0);
   _increment = _stepPercentage / static_cast<uint32_t>(_timeoutSec) + 1;
   const uint32_t ticks = _stepPercentage / _increment;
   // Only a time-out of one second leaves no whole tick: the share then comes in one tick after
   // that second, as the time-out says.
   _tickIntervalSec = ticks > 0 ? static_cast<int64_t>(static_cast<double>(_timeoutSec) / ticks) : _timeoutSec;
   _stepProgressMin = static_cast<uint32_t>(_tasks[0]->GetProgress());
   _currentProgress = _stepProgressMin;
   // Summed wide, so that a share near the top of its range cannot wrap round to a small end.
   _stepProgressMax = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{_stepProgressMin} + _stepPercentage, UINT32_MAX));
   BASALT_ASSERT(_stepProgressMax <= 100);
   for (size_t i = 0; i < _tasks.size(); ++i) {
      BASALT_ASSERT(_tasks[i]->GetProgress() == static_cast<int32>(_stepProgressMin));
   }
}

void TaskTimer::Start()
{
   MutexLocker lock(GetMutex());
   BASALT_ASSERT(_isStopped);
   _isStopped = false;
   _tickTarget = new TickTarget(this);
   ScheduleNextIncrement();
}

void TaskTimer::Stop()
{
   MutexLocker lock(GetMutex());
   BASALT_ASSERT(!_isStopped);
   StopLocked();
}

void TaskTimer::StopInt()
{
   MutexLocker lock(GetMutex());
   if (!_isStopped) {
      StopLocked();
   }
}

void TaskTimer::StopLocked()
{
   _isStopped = true;
   _tickTarget->CutLoose();
   _tickTarget = nullptr;
   if (_scheduledItem) {
      _scheduledItem->Cancel();
      _scheduledItem = nullptr;
   }
}

void TaskTimer::ScheduleNextIncrement()
{
   BASALT_ASSERT(this->IsLocked());
   Ref<TickTarget> target = _tickTarget;
   Basalt::System::GetThreadPool()->ScheduleWork(
      [target] {
         if (Ref<TaskTimer> timer = target->Get()) {
            timer->Increment(target.Get());
         }
      },
      _tickIntervalSec * 1000000, _scheduledItem);
}

void TaskTimer::Increment(TickTarget* target)
{
   MutexLocker lock(GetMutex());
   // A tick that reached the timer just before its run was stopped finds another run, or none.
   if (_isStopped || target != _tickTarget.Get() || _currentProgress >= _stepProgressMax) {
      return;
   }
   _currentProgress = std::min(_currentProgress + _increment, _stepProgressMax);
   if (AdvanceTasksLocked() && _currentProgress < _stepProgressMax) {
      ScheduleNextIncrement();
   } else {
      _scheduledItem = nullptr;
   }
}

bool TaskTimer::AdvanceTasksLocked()
{
   bool going = false;
   for (const Ref<SimpleTask>& task : _tasks) {
      const TaskInfo::State state = task->GetState();
      if (state == TaskInfo::success || state == TaskInfo::error) {
         continue;
      }
      task->UpdateProgressPercent(static_cast<int>(_currentProgress));
      going = true;
   }
   return going;
}

TaskTimerWrapper::TaskTimerWrapper(SimpleTask* task, uint32_t stepPercentage, uint32_t timeoutSec)
   : _timer(new TaskTimer(task, stepPercentage, timeoutSec))
{
   _timer->Start();
}

TaskTimerWrapper::TaskTimerWrapper(const std::vector<Ref<SimpleTask>>& tasks, uint32_t stepPercentage,
                                   uint32_t timeoutSec)
   : _timer(new TaskTimer(tasks, stepPercentage, timeoutSec))
{
   _timer->Start();
}

TaskTimerWrapper::~TaskTimerWrapper()
{
   _timer->StopInt();
}

void TaskTimerWrapper::Stop()
{
   _timer->Stop();
}

uint32_t TaskTimerWrapper::GetStepProgressMax() const
{
   return _timer->_stepProgressMax;
}

} // namespace Dr
