/*
 * Watches a batch of server tasks through a property monitor, passes their progress and completion
 * to caller-supplied functors, and lets a caller block until every task has ended. AddTasks
 * registers one monitor callback per task. Each callback goes through its own
 * StatusCallbackBinder, so destruction or a failed add can cut it off. StatusCallback applies each
 * report under the mutex and collects callback contexts, fires them once the mutex is released,
 * then lowers the pending count and wakes waiters. WaitForCompletion sleeps on the shared
 * condition until the count reaches zero, and a PropertyMonitorWatcher signals a monitor stop
 * under that same mutex. Per-task state, result and error stay in _tasks for the query methods,
 * and _failed becomes true on an error state, a vanished task or destruction.
 */
#include <common/multiTaskWrapper.h>

#include "taskGroup.h"

#include <common/callOnDestruction.h>
#include <common/formatterProxy.h>
#include <common/guardedCall.h>
#include <common/propertyMonitorGate.h>
#include <common/sessionPreservingFunctor.h>
#include <common/uniqueMoid.h>

#include <basalt/clock.h>
#include <basalt/exception.h>
#include <basalt/runTimeFailure.h>
#include <drtypes/faults.h>
#include <orrery/any.h>
#include <orrery/core/propertyCollector.h>

#include <set>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Basalt::System::Condition;
using Basalt::System::Mutex;
using Basalt::System::MutexLocker;
using Cairn::TaskInfo;
using PC = Orrery::Core::PropertyCollector;

namespace {

// Properties read from each task; the progress path is subscribed only when a progress functor
// exists.
const char* const ProgressPath = "info.progress";
const char* const ResultPath = "info.result";
const char* const ErrorPath = "info.error";
const char* const StatePath = "info.state";

// A state as the server sent it; false for anything that is not one of the task states.
bool ReadState(Orrery::Any* value, TaskInfo::State& state)
{
   auto* named = dynamic_cast<Orrery::EnumValue*>(value);
   // Comparing the type objects by address rejects an enum of any other type, even one whose
   // number falls inside the task-state range.
   if (named == nullptr || &named->GetType() != &TaskInfo::StateType() || named->GetValue() < TaskInfo::queued ||
       named->GetValue() > TaskInfo::error) {
      return false;
   }
   state = static_cast<TaskInfo::State>(named->GetValue());
   return true;
}

} // namespace

// What the monitor's registration of one task calls: forwards to the wrapper until disconnected.
// Its lock is held for the whole report, the callbacks it fires included, so that disconnecting
// waits for a report in progress.
class MultiTaskWrapper::StatusCallbackBinder : public Basalt::System::LockableObjectImpl, public Basalt::ObjectImpl {
public:
   explicit StatusCallbackBinder(MultiTaskWrapper* wrapper) : _wrapper(wrapper) {}

   void Forward(Orrery::MoRef* task, Orrery::DataArray* changes, bool deleted)
   {
      MutexLocker lock(GetMutex());
      // Once Disconnect has run, a late report is dropped here without reaching the wrapper.
      if (_wrapper != nullptr) {
         _wrapper->StatusCallback(task, changes, deleted);
      }
   }

   void Disconnect()
   {
      MutexLocker lock(GetMutex());
      _wrapper = nullptr;
   }

private:
   // Null after Disconnect; the wrapper may already be destroyed by then.
   MultiTaskWrapper* _wrapper BASALT_GUARDED_BY(this);
};

// Hears the monitor stop during one wait, under the wrapper's lock.
class MultiTaskWrapper::PropertyMonitorWatcher : public Basalt::ObjectImpl {
public:
   // Every Start must be matched by Stop before the last reference goes; WaitForCompletion ensures
   // this with CallOnDestruction.
   ~PropertyMonitorWatcher() override { BASALT_ASSERT(PropertyMonitor::INVALID_TOKEN == _token); }

   void Start(PropertyMonitor* pm, std::shared_ptr<Mutex> stopLock, std::shared_ptr<Condition> stopCondition)
   {
      BASALT_ASSERT(0 != pm);
      BASALT_ASSERT(0 != stopLock);
      BASALT_ASSERT(0 != stopCondition);
      BASALT_ASSERT(PropertyMonitor::INVALID_TOKEN == _token);
      _pm = pm;
      _stopLock = std::move(stopLock);
      _stopCondition = std::move(stopCondition);
      const Ref<PropertyMonitorWatcher> self(this);
      // The callback holds a Ref to the watcher, so the watcher stays alive for as long as the
      // monitor keeps the callback.
      _token = _pm->RegisterStopCallback([self] { self->OnStop(); });
   }

   // The monitor lets go of its stop callbacks when it stops: one registered before is gone then.
   void Stop(Basalt::Service::Logger* logger)
   {
      BASALT_ASSERT(PropertyMonitor::INVALID_TOKEN != _token);
      const PropertyMonitor::Token token = _token;
      // Cleared before the call so that the destructor's assertion holds even when unregistering
      // throws.
      _token = PropertyMonitor::INVALID_TOKEN;
      try {
         _pm->UnregisterStopCallback(token);
      } catch (const Basalt::InvalidArgumentException&) {
         LogInternal(logger, 7, "The stopped monitor had already dropped stop callback %1", token);
      }
   }

   bool IsStopped() const { return _stopped; }

private:
   void OnStop()
   {
      // _stopLock is the wrapper's own mutex. A waiter holds it except while inside Wait, so the
      // flag cannot change between its IsStopped check and its sleep.
      MutexLocker lock(*_stopLock);
      _stopped = true;
      _stopCondition->Broadcast();
   }

   Ref<PropertyMonitor> _pm;
   std::shared_ptr<Mutex> _stopLock;
   std::shared_ptr<Condition> _stopCondition;
   PropertyMonitor::Token _token = PropertyMonitor::INVALID_TOKEN;
   // Written and read under _stopLock.
   bool _stopped = false;
};

// One deferred call of a user functor. It is built under the wrapper's mutex and fired after that
// mutex is released, and it holds Refs so that the task and logger outlive the report that created
// it.
class MultiTaskWrapper::CallbackCtx {
public:
   CallbackCtx(Orrery::MoRef* task, MultiTaskWrapper& wrapper, Basalt::Service::Logger* logger)
      : _task(task), _wrapper(wrapper), _logger(logger)
   {}
   virtual ~CallbackCtx() = default;
   virtual void Fire() = 0;

protected:
   const Ref<Orrery::MoRef> _task;
   MultiTaskWrapper& _wrapper;
   const Ref<Basalt::Service::Logger> _logger;
};

class MultiTaskWrapper::ProgressCallbackCtx : public CallbackCtx {
public:
   // The functor is copied now, so Fire reads no wrapper field that might change in the meantime.
   ProgressCallbackCtx(Orrery::MoRef* task, MultiTaskWrapper& wrapper, int progress, int totalProgress)
      : CallbackCtx(task, wrapper, wrapper._logger.Get()),
        _callback(wrapper._progressCallback),
        _progress(progress),
        _totalProgress(totalProgress)
   {}

   void Fire() override
   {
      LogInternal(_logger.Get(), 7,
                  "Firing progress callback with arguments:\ntask = '%1'\nprogress = %2\ntotalProgress = %3",
                  _task->GetId(), _progress, _totalProgress);
      GuardedCall(_logger.Get(), "Unexpected exception from progress callback",
                  [&] { _callback(_task.Get(), _progress, _totalProgress, _wrapper); });
   }

private:
   const ProgressFunctor _callback;
   const int _progress;
   const int _totalProgress;
};

class MultiTaskWrapper::DoneCallbackCtx : public CallbackCtx {
public:
   // Result and error are the record's values at the moment the final state arrived, kept alive by
   // Ref until Fire.
   DoneCallbackCtx(Orrery::MoRef* task, MultiTaskWrapper& wrapper, TaskInfo::State state, Orrery::Any* result,
                   Orrery::MethodFault* error)
      : CallbackCtx(task, wrapper, wrapper._logger.Get()),
        _callback(wrapper._doneCallback),
        _state(state),
        _result(result),
        _error(error)
   {}

   void Fire() override
   {
      LogInternal(_logger.Get(), 7,
                  "Firing done callback with arguments:\ntask = '%1'\nstate = '%2'\nresult = %3\nerror = %4",
                  _task->GetId(), _state, OrreryFormatterProxy(_result.Get()), OrreryFormatterProxy(_error.Get()));
      GuardedCall(_logger.Get(), "Unexpected exception from done callback",
                  [&] { _callback(_task.Get(), _state, _result.Get(), _error.Get(), _wrapper); });
   }

private:
   const DoneFunctor _callback;
   const TaskInfo::State _state;
   const Ref<Orrery::Any> _result;
   const Ref<Orrery::MethodFault> _error;
};

MultiTaskWrapper::MultiTaskWrapper(PropertyMonitor* monitor, Basalt::Service::Logger* logger,
                                   const ProgressFunctor& progressFunctor, const DoneFunctor& doneFunctor)
{
   Init(monitor, logger, progressFunctor, doneFunctor);
}

// Without a progress functor, info.progress is never subscribed and no progress callbacks are
// built.
MultiTaskWrapper::MultiTaskWrapper(PropertyMonitor* monitor, Basalt::Service::Logger* logger,
                                   const DoneFunctor& doneFunctor)
{
   Init(monitor, logger, ProgressFunctor(), doneFunctor);
}

MultiTaskWrapper::MultiTaskWrapper(PropertyMonitor* monitor, Basalt::Service::Logger* logger,
                                   SimpleTaskStepProgress& step, const DoneFunctor& doneFunctor)
{
   // Progress updates of these tasks are forwarded to the given step.
   Init(monitor, logger, TaskGroup::StepProgressFunctor<MultiTaskWrapper>(step), doneFunctor);
}

void MultiTaskWrapper::Init(PropertyMonitor* monitor, Basalt::Service::Logger* logger,
                            const ProgressFunctor& progressFunctor, const DoneFunctor& doneFunctor)
{
   BASALT_ASSERT(monitor != 0);
   BASALT_ASSERT(logger != 0);
   _monitor = monitor;
   _logger = logger;
   _progressCallback = progressFunctor;
   _doneCallback = doneFunctor;
   // Held through shared_ptr because each wait's watcher shares the mutex and condition.
   _mutex = std::make_shared<Mutex>();
   _condition = std::make_shared<Condition>();
   // This id is passed to MakeGatedStatusFunctor along with every status functor this wrapper
   // registers.
   _id = UniqueMoid("MTW-");
}

MultiTaskWrapper::~MultiTaskWrapper()
{
   // Binders are collected under the mutex but disconnected without it. A report in progress holds
   // a binder's lock while it waits for _mutex inside StatusCallback, so disconnecting under
   // _mutex would deadlock.
   std::vector<Ref<StatusCallbackBinder>> binders;
   {
      MutexLocker lock(*_mutex);
      for (const auto& [task, record] : _tasks) {
         binders.push_back(record.binder);
      }
   }
   // Waits for a report in progress, whose callbacks may still use the wrapper.
   for (const Ref<StatusCallbackBinder>& binder : binders) {
      binder->Disconnect();
   }
   MutexLocker lock(*_mutex);
   for (auto& [task, record] : _tasks) {
      if (record.registered) {
         UnregisterQuietly(record.token);
      }
   }
   // Wakes any thread still in WaitForCompletion.
   _failed = true;
   _condition->Broadcast();
}

// Unregisters through GuardedCall, so a failure to unregister is logged rather than stopping the
// caller.
void MultiTaskWrapper::UnregisterQuietly(PropertyMonitor::Token token)
{
   GuardedCall(_logger.Get(), "Unexpected exception from UnregisterCallback",
               [&] { _monitor->UnregisterCallback(token); });
}

void MultiTaskWrapper::AddTask(Orrery::MoRef* task)
{
   BASALT_ASSERT(task != 0);
   AddTasks(TaskGroup::SingleTaskArray(task).Get());
}

void MultiTaskWrapper::AddTasks(Orrery::DataArray* tasks)
{
   BASALT_ASSERT(tasks != 0);
   // The locker lives inside the try, so the mutex is already released when the catch disconnects
   // withdrawn binders.
   try {
      MutexLocker lock(*_mutex);
      AddTasksInt(tasks);
   } catch (...) {
      DisconnectWithdrawn();
      throw;
   }
}

void MultiTaskWrapper::DisconnectWithdrawn()
{
   std::vector<Ref<StatusCallbackBinder>> withdrawn;
   {
      MutexLocker lock(*_mutex);
      withdrawn.swap(_withdrawn);
   }
   // Outside the mutex: a report of a withdrawn registration may be waiting for it, holding its
   // binder. Afterwards no such report can reach a record of the same task added again.
   for (const Ref<StatusCallbackBinder>& binder : withdrawn) {
      binder->Disconnect();
   }
}

// Runs before any registration, so a rejected batch registers nothing. For example, [t1, t1]
// throws InvalidArgument, and re-adding a task already tracked, even an ended one, throws
// AlreadyExists.
void MultiTaskWrapper::SanityCheckTasksToAdd(Orrery::DataArray* tasks)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(tasks != 0);
   const TaskGroup::TaskRefArray refs(tasks);
   std::set<Orrery::MoRef*, Orrery::MoRef::Less> seen;
   for (int i = 0; i < refs.GetLength(); ++i) {
      BASALT_ASSERT(refs.GetAt(i) != 0);
      if (!seen.insert(refs.GetAt(i)).second) {
         BASALT_THROW(Basalt::InvalidArgumentException, "Invalid argument");
      }
      if (_tasks.count(Ref<Orrery::MoRef>(refs.GetAt(i))) != 0) {
         BASALT_THROW(Basalt::AlreadyExistsException, "Already Exists");
      }
   }
}

// All or nothing: if registering the third task throws, the first two are withdrawn again and the
// pending count is left unchanged.
void MultiTaskWrapper::AddTasksInt(Orrery::DataArray* tasks)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(tasks != 0);
   SanityCheckTasksToAdd(tasks);
   std::vector<std::string> paths{ErrorPath, ResultPath, StatePath};
   if (_progressCallback) {
      paths.push_back(ProgressPath);
   }
   const TaskGroup::TaskRefArray refs(tasks);
   std::vector<Ref<Orrery::MoRef>> added;
   try {
      for (int i = 0; i < refs.GetLength(); ++i) {
         Orrery::MoRef* task = refs.GetAt(i);
         const TaskRecord record = RegisterLocked(task, paths);
         const auto rc = _tasks.emplace(task, record);
         BASALT_ASSERT(rc.second);
         added.emplace_back(task);
      }
   } catch (...) {
      WithdrawLocked(added);
      throw;
   }
   // Raised only after every registration succeeds. Reports cannot lower the count first, because
   // StatusCallback needs the mutex held here.
   _pendingCount += refs.GetLength();
}

MultiTaskWrapper::TaskRecord MultiTaskWrapper::RegisterLocked(Orrery::MoRef* task,
                                                               const std::vector<std::string>& paths)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(task != 0);
   // The monitor's callback runs through PreserveSession, then the gate keyed by _id, then this
   // binder, and only then reaches the wrapper.
   const Ref<StatusCallbackBinder> binder(new StatusCallbackBinder(this));
   const PropertyMonitor::StatusFunctor forward = PreserveSession(PropertyMonitor::StatusFunctor(
      [binder](Orrery::MoRef* t, Orrery::DataArray* changes, bool deleted) { binder->Forward(t, changes, deleted); }));
   // A task already gone is reported as deleted, so that a wait never hangs on it.
   const PropertyMonitor::Token token =
      _monitor->RegisterCallbackReportMissing(task, paths, MakeGatedStatusFunctor(forward, _id), true);
   // A record starts registered, with progress 0, state running, and no result or error.
   return TaskRecord{token, binder, true, 0, TaskInfo::running, nullptr, nullptr};
}

// Erases each given record and unregisters its token. A report that arrives later finds no record
// and is logged as unknown.
void MultiTaskWrapper::WithdrawLocked(const std::vector<Ref<Orrery::MoRef>>& added)
{
   BASALT_ASSERT(_mutex->IsLocked());
   for (const Ref<Orrery::MoRef>& task : added) {
      const auto it = _tasks.find(task);
      BASALT_ASSERT(it != _tasks.end());
      UnregisterQuietly(it->second.token);
      // Disconnected once the mutex is released (DisconnectWithdrawn).
      _withdrawn.push_back(it->second.binder);
      _tasks.erase(it);
   }
}

// Callbacks are gathered under the mutex and fired without it, so a user functor can call the
// query methods, which take the mutex.
void MultiTaskWrapper::StatusCallback(Orrery::MoRef* task, Orrery::DataArray* changes, bool deleted)
{
   BASALT_ASSERT(task != 0);
   BASALT_ASSERT(changes != 0);
   Callbacks callbacks;
   int finished = 0;
   {
      MutexLocker lock(*_mutex);
      const auto it = _tasks.find(Ref<Orrery::MoRef>(task));
      if (it == _tasks.end()) {
         LogInternal(_logger.Get(), 3, "Unknown task id=%1 detected in MultiTaskWrapper::StatusCallback",
                     task->ToString());
         return;
      }
      // A report that was under way when the task ended: the task has had its done callback.
      if (!it->second.registered) {
         LogInternal(_logger.Get(), 7, "Ignoring a report for ended task %1", task->GetId());
         return;
      }
      // The monitor reports a missing task as deleted with no changes.
      if (changes->GetLength() == 0) {
         BASALT_ASSERT(deleted);
         HandleTaskGone(task, callbacks);
         finished = 1;
      } else {
         ApplyChangesLocked(task, changes, callbacks, finished);
      }
   }
   if (_logger->IsEnabled(7)) {
      LogInternal(_logger.Get(), 7, "Firing %1 callbacks", callbacks.size());
   }
   FireCallbacks(callbacks);
   // Lowered only after the callbacks have fired, so a wait returns only after the last task's
   // done callback has run. With two pending tasks, the first final state leaves the count at 1
   // with no broadcast, and the second brings it to 0 and broadcasts.
   MutexLocker lock(*_mutex);
   _pendingCount -= finished;
   if (_pendingCount == 0) {
      _condition->Broadcast();
   }
}

// Makes two passes over one report: values first, then the state. Sets finished to 1 when the
// report ends the task.
void MultiTaskWrapper::ApplyChangesLocked(Orrery::MoRef* task, Orrery::DataArray* changes, Callbacks& callbacks,
                                          int& finished)
{
   BASALT_ASSERT(_mutex->IsLocked());
   const std::vector<PC::Change*> items = Orrery::Core::ItemsOf<PC::Change>(changes);
   // Result and error first, so that they reach the done callback of the same report.
   for (PC::Change* change : items) {
      const std::string path = change->GetName();
      if (path == ProgressPath && change->GetVal() != nullptr) {
         // A value that does not unbox as an int32 falls back to -1 and is ignored like any other
         // out-of-range value.
         const int32_t progress = Orrery::Unbox<int32_t>(change->GetVal(), -1);
         if (progress < 0 || progress > 100) {
            LogInternal(_logger.Get(), 4, "Ignoring progress %1 reported for task %2",
                        OrreryFormatterProxy(change->GetVal()), task->GetId());
            continue;
         }
         HandleTaskProgress(task, progress, callbacks);
      } else if (path == ResultPath) {
         // A null value clears a result recorded earlier; the same applies to the error below.
         HandleTaskResult(task, change->GetVal());
      } else if (path == ErrorPath) {
         // A value that is not a MethodFault is stored as a null error.
         auto* fault = dynamic_cast<Orrery::MethodFault*>(change->GetVal());
         if (fault == nullptr && change->GetVal() != nullptr) {
            LogInternal(_logger.Get(), 4, "Ignoring error %1 reported for task %2, which is not a fault",
                        OrreryFormatterProxy(change->GetVal()), task->GetId());
         }
         HandleTaskError(task, fault);
      }
   }
   for (PC::Change* change : items) {
      if (change->GetName() != StatePath) {
         continue;
      }
      TaskInfo::State state;
      if (!ReadState(change->GetVal(), state)) {
         LogInternal(_logger.Get(), 4, "Ignoring state %1 reported for task %2",
                     OrreryFormatterProxy(change->GetVal()), task->GetId());
      } else if (HandleTaskState(task, state, callbacks)) {
         ++finished;
         // At most one final state is handled per report, so finished is never more than 1.
         return; // the registration is over: later changes of the report are of an ended task
      }
   }
}

void MultiTaskWrapper::FireCallbacks(const Callbacks& callbacks)
{
   for (const std::unique_ptr<CallbackCtx>& callback : callbacks) {
      callback->Fire();
   }
}

MultiTaskWrapper::TaskRecord& MultiTaskWrapper::FindRecordLocked(Orrery::MoRef* task)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(task != 0);
   const auto it = _tasks.find(Ref<Orrery::MoRef>(task));
   BASALT_ASSERT(it != _tasks.end());
   return it->second;
}

// _progressSum holds the sum of every record's last progress and is updated by the difference. A
// task moving from 40 to 70 adds 30. Ended tasks stay in _tasks, so they keep weighing in the
// total.
void MultiTaskWrapper::HandleTaskProgress(Orrery::MoRef* task, int progress, Callbacks& callbacks)
{
   TaskRecord& record = FindRecordLocked(task);
   _progressSum += progress - record.progress;
   record.progress = progress;
   if (_progressCallback) {
      callbacks.push_back(std::make_unique<ProgressCallbackCtx>(
         task, *this, progress, TaskGroup::TotalProgress(_progressSum, _tasks.size())));
   }
}

void MultiTaskWrapper::HandleTaskResult(Orrery::MoRef* task, Orrery::Any* value)
{
   FindRecordLocked(task).result = value;
}

void MultiTaskWrapper::HandleTaskError(Orrery::MoRef* task, Orrery::MethodFault* fault)
{
   FindRecordLocked(task).error = fault;
}

// Returns true only for a final state as TaskGroup::IsFinal judges it. Other states leave the
// record untouched, so GetState reports running until the task ends.
bool MultiTaskWrapper::HandleTaskState(Orrery::MoRef* task, TaskInfo::State state, Callbacks& callbacks)
{
   TaskRecord& record = FindRecordLocked(task);
   if (!TaskGroup::IsFinal(state)) {
      return false;
   }
   if (state == TaskInfo::error) {
      _failed = true;
   }
   record.state = state;
   // An ended task weighs 100 in the total, whatever it reported last.
   if (record.progress != 100) {
      // Queued ahead of the done callback, so the final progress callback fires first.
      HandleTaskProgress(task, 100, callbacks);
   }
   if (_doneCallback) {
      callbacks.push_back(
         std::make_unique<DoneCallbackCtx>(task, *this, state, record.result.Get(), record.error.Get()));
   }
   FinishTask(task);
   return true;
}

// The done callback receives state running, no result and a not-found fault. The record's state
// also stays running.
void MultiTaskWrapper::HandleTaskGone(Orrery::MoRef* task, Callbacks& callbacks)
{
   TaskRecord& record = FindRecordLocked(task);
   record.error = TaskGroup::NewNotFoundFault(task);
   if (_doneCallback) {
      callbacks.push_back(
         std::make_unique<DoneCallbackCtx>(task, *this, TaskInfo::running, nullptr, record.error.Get()));
   }
   _failed = true;
   FinishTask(task);
}

// Clearing registered makes StatusCallback ignore later reports. The record stays in _tasks so
// queries keep working.
void MultiTaskWrapper::FinishTask(Orrery::MoRef* task)
{
   TaskRecord& record = FindRecordLocked(task);
   // A monitor stopped meanwhile no longer knows the token; the report must still count.
   UnregisterQuietly(record.token);
   record.registered = false;
}

bool MultiTaskWrapper::WaitForCompletion(int64_t timeout)
{
   MutexLocker lock(*_mutex);
   // With nothing pending, returns at once, and returns false if any task failed.
   if (_pendingCount == 0) {
      return !_failed;
   }
   // Computed once, so wake-ups without a signal do not stretch the timeout.
   const int64_t deadline = Basalt::System::DeadlineAfter(timeout);
   const Ref<PropertyMonitorWatcher> watcher(new PropertyMonitorWatcher);
   // Started under _mutex; OnStop needs the same mutex, so a stop is seen no later than the next
   // wake-up.
   watcher->Start(_monitor.Get(), _mutex, _condition);
   const Ref<Basalt::Service::Logger> logger = _logger;
   CallOnDestruction unregister([watcher, logger] { watcher->Stop(logger.Get()); }, _logger.Get());
   // Wake-ups come without a signal too: the count and the watcher decide.
   while (_pendingCount > 0) {
      if (watcher->IsStopped()) {
         Orrery::ThrowFault<Fault::ConnectionDownFault>("The property monitor stopped during the wait");
      }
      // A timeout of 0 means waiting without limit.
      if (timeout == 0) {
         _condition->Wait(*_mutex);
      } else if (!_condition->WaitUntil(*_mutex, deadline) && _pendingCount > 0 && !watcher->IsStopped()) {
         BASALT_THROW(Basalt::TimeoutException, "Operation timed out");
      }
   }
   return !_failed;
}

// Unlike FindRecordLocked, throws NotFoundException for a task never added or one withdrawn by a
// failed add.
MultiTaskWrapper::TaskRecord& MultiTaskWrapper::CheckTask(Orrery::MoRef* task)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(task != 0);
   const auto it = _tasks.find(Ref<Orrery::MoRef>(task));
   if (it == _tasks.end()) {
      BASALT_THROW(Basalt::NotFoundException, "Object not found");
   }
   return it->second;
}

TaskInfo::State MultiTaskWrapper::GetState(Orrery::MoRef* task)
{
   MutexLocker lock(*_mutex);
   return CheckTask(task).state;
}

void MultiTaskWrapper::GetRawResult(Orrery::MoRef* task, Ref<Orrery::Any>& result)
{
   MutexLocker lock(*_mutex);
   result = CheckTask(task).result;
}

bool MultiTaskWrapper::HasResult(Orrery::MoRef* task)
{
   MutexLocker lock(*_mutex);
   // True only while a non-null result is recorded.
   return static_cast<bool>(CheckTask(task).result);
}

void MultiTaskWrapper::GetError(Orrery::MoRef* task, Ref<Orrery::MethodFault>& error)
{
   MutexLocker lock(*_mutex);
   error = CheckTask(task).error;
}

bool MultiTaskWrapper::HasError(Orrery::MoRef* task)
{
   MutexLocker lock(*_mutex);
   return static_cast<bool>(CheckTask(task).error);
}

void MultiTaskWrapper::ThrowError(Orrery::MoRef* task)
{
   MutexLocker lock(*_mutex);
   const Ref<Orrery::MethodFault> error = CheckTask(task).error;
   if (error) {
      // Thrown with the mutex held; the locker releases it during unwinding.
      error->Throw();
   }
}

void MultiTaskWrapper::ThrowAnyError()
{
   MutexLocker lock(*_mutex);
   const Ref<Orrery::MethodFault> last = TaskGroup::LogErrors(_logger.Get(), _tasks);
   if (last) {
      last->Throw();
   }
}

void MultiTaskWrapper::GetPropertyMonitor(Ref<PropertyMonitor>& monitor) const
{
   // Needs no lock, because _monitor is set only in Init.
   monitor = _monitor;
}

} // namespace Dr
