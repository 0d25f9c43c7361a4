#include <common/simpleTaskManager.h>

#include <common/guardedCall.h>

#include <basalt/application.h>
#include <basalt/runTimeFailure.h>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Basalt::System::MutexLocker;
using Cairn::TaskInfo;

SimpleTaskManager* GetSimpleTaskManager()
{
   // Made once, also under concurrent first use, and never destroyed: pool threads may still run
   // a pass while the process exits.
   static SimpleTaskManager* const _obj = [] {
      auto* manager = new SimpleTaskManager;
      manager->IncRef();
      return manager;
   }();
   BASALT_ASSERT(_obj != 0);
   return _obj;
}

SimpleTaskManager::SimpleTaskManager()
{
   Basalt::Service::GetApp()->GetLogManager()->GetLogger("SimpleTaskManager", _logger);
}

void SimpleTaskManager::AddTask(SimpleTask* task)
{
   BASALT_ASSERT(task != 0);
   LogInternal(_logger.Get(), 6, "Adding task %1", task->GetMoId());
   MutexLocker lock(GetMutex());
   KeepLocked(task);
   task->_Activate(false);
}

void SimpleTaskManager::AddExistingTask(SimpleTask* task)
{
   BASALT_ASSERT(task != 0);
   LogInternal(_logger.Get(), 6, "Adding existing task %1", task->GetMoId());
   MutexLocker lock(GetMutex());
   KeepLocked(task);
}

// The pass is scheduled before the task is activated, so that a task whose activation throws is
// not kept without a pass to withdraw it.
void SimpleTaskManager::KeepLocked(SimpleTask* task)
{
   _tasks.emplace_back(task);
   if (!_reapSI) {
      ScheduleReap();
   }
}

void SimpleTaskManager::ReapTasksNow()
{
   MutexLocker lock(GetMutex());
   // An item that can no longer be cancelled has started: its pass waits for this lock and is the
   // immediate pass. Scheduling another beside it would leave two passes for one item.
   if (_reapSI && !_reapSI->Cancel()) {
      return;
   }
   _reapSI = nullptr;
   ScheduleReap(1);
}

void SimpleTaskManager::ScheduleReap(int64_t delayMicros)
{
   BASALT_ASSERT(IsLocked());
   Ref<SimpleTaskManager> self(this);
   Basalt::System::GetThreadPool()->ScheduleWork([self] { self->ReapCompletedTasks(); }, delayMicros, _reapSI);
}

void SimpleTaskManager::ReapCompletedTasks()
{
   MutexLocker lock(GetMutex());
   BASALT_ASSERT(_reapSI != 0);
   _reapSI = nullptr;
   WithdrawCompletedTasksLocked();
   LogInternal(_logger.Get(), 6, "Scanning for tasks to reap");
   MarkCompletedTasksLocked();
   if (!_tasks.empty() || !_completedTasks.empty()) {
      ScheduleReap();
   }
}

void SimpleTaskManager::WithdrawCompletedTasksLocked()
{
   for (const Ref<SimpleTask>& task : _completedTasks) {
      // A task that was withdrawn behind the manager's back is let go like the others: it must not
      // stop the pass, or every later pass would stop at it again and nothing would be withdrawn.
      GuardedCall(_logger.Get(), "Unexpected exception from task withdrawal", [&] { task->_Deactivate(false); });
   }
   _completedTasks.clear();
}

void SimpleTaskManager::MarkCompletedTasksLocked()
{
   for (auto it = _tasks.begin(); it != _tasks.end();) {
      Ref<TaskInfo> info;
      (*it)->GetInfo(info);
      if (info->GetState() != TaskInfo::success && info->GetState() != TaskInfo::error) {
         ++it;
         continue;
      }
      LogInternal(_logger.Get(), 6, "Task %1 marked as complete", (*it)->GetMoId());
      _completedTasks.splice(_completedTasks.end(), _tasks, it++);
   }
}

} // namespace Dr
