#pragma once
// Waits on a group of Hub tasks without polling: one property monitor registration per task on its
// information, combined progress, a done callback per task, and a wait until every task has ended.

#include <common/propertyMonitor.h>

#include <basalt/functor.h>
#include <basalt/lock.h>
#include <basalt/logger.h>
#include <basalt/threadSafety.h>
#include <cairn/taskInfo.h>
#include <orrery/dataArray.h>
#include <orrery/methodFault.h>
#include <orrery/moRef.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Dr {

class SimpleTaskStepProgress;

// The monitor's deliveries for this wrapper pass one gate named after it, so the caller's callbacks
// run one at a time, on a pool thread, with no lock of the wrapper held: they may call the getters,
// ThrowError and AddTask. A task deleted on the Hub, or gone before it was added, ends with a
// not-found error. Not copyable: each registration calls back into one wrapper.
//
// Destroy the wrapper from a thread that is neither inside one of its callbacks nor waiting in
// WaitForCompletion: the destructor waits for a callback in progress on another thread to end, and
// later deliveries do nothing.
class MultiTaskWrapper {
public:
   using ProgressFunctor =
      Basalt::Functor<void(Orrery::MoRef* task, int progress, int totalProgress, MultiTaskWrapper& wrapper)>;
   using DoneFunctor = Basalt::Functor<void(Orrery::MoRef* task, Cairn::TaskInfo::State state, Orrery::Any* result,
                                            Orrery::MethodFault* error, MultiTaskWrapper& wrapper)>;

   MultiTaskWrapper(PropertyMonitor* monitor, Basalt::Service::Logger* logger, const ProgressFunctor& progressFunctor,
                    const DoneFunctor& doneFunctor);
   MultiTaskWrapper(PropertyMonitor* monitor, Basalt::Service::Logger* logger, const DoneFunctor& doneFunctor);
   // The group's total progress drives step; step must outlive the wrapper.
   MultiTaskWrapper(PropertyMonitor* monitor, Basalt::Service::Logger* logger, SimpleTaskStepProgress& step,
                    const DoneFunctor& doneFunctor);
   MultiTaskWrapper(const MultiTaskWrapper&) = delete;
   MultiTaskWrapper& operator=(const MultiTaskWrapper&) = delete;
   ~MultiTaskWrapper();

   // Basalt::InvalidArgumentException for a task given twice, Basalt::AlreadyExistsException for
   // one added before; both before anything is registered. A registration that fails (the
   // monitor's exception) withdraws the ones this call made and reaches the caller: a call adds
   // every task or none.
   void AddTask(Orrery::MoRef* task);
   void AddTasks(Orrery::DataArray* tasks);

   // Waits until every task added has ended and its callbacks have run; timeout in microseconds of
   // the process clock, 0 for no limit (Basalt::TimeoutException when it passes). The monitor
   // stopping ends the wait with Dr::Fault::ConnectionDownFault::Exception; the tasks stay
   // registered, so the wait may be repeated. True when no task ended in error or vanished.
   bool WaitForCompletion(int64_t timeout);

   // Basalt::NotFoundException for a task never added.
   Cairn::TaskInfo::State GetState(Orrery::MoRef* task);
   void GetRawResult(Orrery::MoRef* task, Basalt::Ref<Orrery::Any>& result);
   bool HasResult(Orrery::MoRef* task);
   void GetError(Orrery::MoRef* task, Basalt::Ref<Orrery::MethodFault>& error);
   bool HasError(Orrery::MoRef* task);
   // Throws the task's error, if it has one.
   void ThrowError(Orrery::MoRef* task);
   // Logs every task's error and throws the last one in task order, if any.
   void ThrowAnyError();
   void GetPropertyMonitor(Basalt::Ref<PropertyMonitor>& monitor) const;

   class StatusCallbackBinder;
   class PropertyMonitorWatcher;

protected:
   class CallbackCtx;
   class ProgressCallbackCtx;
   class DoneCallbackCtx;
   using Callbacks = std::vector<std::unique_ptr<CallbackCtx>>;

   struct TaskRecord {
      PropertyMonitor::Token token;
      Basalt::Ref<StatusCallbackBinder> binder;
      bool registered;
      int32_t progress;
      Cairn::TaskInfo::State state;
      Basalt::Ref<Orrery::Any> result;
      Basalt::Ref<Orrery::MethodFault> error;
   };
   using TaskMap = std::map<Basalt::Ref<Orrery::MoRef>, TaskRecord, Orrery::MoRef::Less>;

   void AddTasksInt(Orrery::DataArray* tasks) BASALT_REQUIRES(*_mutex);
   void SanityCheckTasksToAdd(Orrery::DataArray* tasks) BASALT_REQUIRES(*_mutex);
   // The monitor's report on task: runs on the gate's thread, takes the mutex itself.
   void StatusCallback(Orrery::MoRef* task, Orrery::DataArray* changes, bool deleted);
   void HandleTaskProgress(Orrery::MoRef* task, int progress, Callbacks& callbacks) BASALT_REQUIRES(*_mutex);
   void HandleTaskResult(Orrery::MoRef* task, Orrery::Any* value) BASALT_REQUIRES(*_mutex);
   void HandleTaskError(Orrery::MoRef* task, Orrery::MethodFault* fault) BASALT_REQUIRES(*_mutex);
   // True when the task ended.
   bool HandleTaskState(Orrery::MoRef* task, Cairn::TaskInfo::State state, Callbacks& callbacks)
      BASALT_REQUIRES(*_mutex);
   void HandleTaskGone(Orrery::MoRef* task, Callbacks& callbacks) BASALT_REQUIRES(*_mutex);
   void FinishTask(Orrery::MoRef* task) BASALT_REQUIRES(*_mutex);
   TaskRecord& CheckTask(Orrery::MoRef* task) BASALT_REQUIRES(*_mutex);

private:
   void Init(PropertyMonitor* monitor, Basalt::Service::Logger* logger, const ProgressFunctor& progressFunctor,
             const DoneFunctor& doneFunctor);
   TaskRecord& FindRecordLocked(Orrery::MoRef* task) BASALT_REQUIRES(*_mutex);
   // Registers task on the monitor, through a new binder; the record is not made yet.
   TaskRecord RegisterLocked(Orrery::MoRef* task, const std::vector<std::string>& paths) BASALT_REQUIRES(*_mutex);
   // Takes back the registrations of records that AddTasksInt made before one failed.
   void WithdrawLocked(const std::vector<Basalt::Ref<Orrery::MoRef>>& added) BASALT_REQUIRES(*_mutex);
   void DisconnectWithdrawn();
   void ApplyChangesLocked(Orrery::MoRef* task, Orrery::DataArray* changes, Callbacks& callbacks, int& finished)
      BASALT_REQUIRES(*_mutex);
   void FireCallbacks(const Callbacks& callbacks);
   void UnregisterQuietly(PropertyMonitor::Token token);

   Basalt::Ref<PropertyMonitor> _monitor;
   Basalt::Ref<Basalt::Service::Logger> _logger;
   TaskMap _tasks BASALT_GUARDED_BY(*_mutex);
   int32_t _pendingCount BASALT_GUARDED_BY(*_mutex) = 0;
   int32_t _progressSum BASALT_GUARDED_BY(*_mutex) = 0;
   ProgressFunctor _progressCallback;
   DoneFunctor _doneCallback;
   // Shared with the watcher of a wait, whose stop callback may come after the wait is over.
   std::shared_ptr<Basalt::System::Mutex> _mutex;
   std::shared_ptr<Basalt::System::Condition> _condition;
   bool _failed BASALT_GUARDED_BY(*_mutex) = false;
   std::string _id;
   // Binders of the registrations that a failing AddTasks withdrew, until it disconnects them.
   std::vector<Basalt::Ref<StatusCallbackBinder>> _withdrawn BASALT_GUARDED_BY(*_mutex);
};

} // namespace Dr
