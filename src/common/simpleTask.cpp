/*
 * Implements a task whose state moves from queued to running and then to success or error, with
 * progress, cancellation, result, error and timestamps guarded by the object's read-write lock.
 * Run records the start, moves to running and queues RunWorkItem on the thread pool, wrapped by
 * PreserveSession. RunWorkItem calls the subclass Work with no lock held: true ends the task as
 * success, or as error when it was cancelled, false leaves it running, and a throw becomes an
 * error fault through HandleThrow. Every state or progress change calls the registered callbacks
 * under the write lock and records the changed property path.
 */
#include <common/simpleTask.h>

#include <common/formatterProxy.h>
#include <common/guardedCall.h>
#include <common/sessionPreservingFunctor.h>
#include <common/uniqueMoid.h>

#include <basalt/scopedLock.h>
#include <basalt/threadPool.h>
#include <cairn/faults.h>
#include <drtypes/faults.h>
#include <orrery/faults.h>

#include <utility>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Basalt::System::ScopedReadLock;
using Basalt::System::ScopedWriteLock;
using Cairn::TaskInfo;

namespace {

// Used for any throw from Work other than a MethodFault, carrying the exception's message.
Ref<Orrery::MethodFault> NewInternalError(const std::string& message)
{
   Ref<Dr::Fault::InternalError> fault(new Dr::Fault::InternalError);
   fault->SetFaultMessage(message);
   return Ref<Orrery::MethodFault>(fault.Get());
}

// The recorded property paths, made once: a path made from its literal on every change costs an
// allocation per change when it is longer than the short-string buffer. Never destroyed: a task
// may still change on a pool thread while the process exits.
const std::string& ResultPath = *new std::string("info.result");
const std::string& ErrorPath = *new std::string("info.error");
const std::string& CompleteTimePath = *new std::string("info.completeTime");
const std::string& StatePath = *new std::string("info.state");
const std::string& ProgressPath = *new std::string("info.progress");
const std::string& StartTimePath = *new std::string("info.startTime");
const std::string& CancelledPath = *new std::string("info.cancelled");

// Passes the logger through after asserting it, so the check fits inside the CreateChild call.
Basalt::Service::Logger* CheckedLogger(Basalt::Service::Logger* logger)
{
   BASALT_ASSERT(logger != 0);
   return logger;
}

} // namespace

// The object id is made by UniqueMoid from taskType followed by a dash, and the queue time is
// taken here, before Run.
SimpleTask::SimpleTask(const std::string& taskType, Basalt::Service::Logger* logger, bool cancellable)
   : Orrery::ManagedObjectImpl(UniqueMoid(taskType + "-")),
     _taskType(taskType),
     _cancellable(cancellable),
     _queueTime(Basalt::System::GetUtcDateTime())
{
   CheckedLogger(logger)->CreateChild(taskType + "-Task", _logger);
   LogInternal(_logger.Get(), 6, "Task created");
}

SimpleTask::~SimpleTask()
{
   LogInternal(_logger.Get(), 6, "Task destroyed");
}

int SimpleTask::GetProgress()
{
   ScopedReadLock lock(this);
   return _progress;
}

TaskInfo::State SimpleTask::GetState()
{
   ScopedReadLock lock(this);
   return _state;
}

bool SimpleTask::IsCancelled()
{
   ScopedReadLock lock(this);
   return _cancelled;
}

void SimpleTask::GetResult(Ref<Orrery::Any>& result)
{
   ScopedReadLock lock(this);
   result = _result;
}

void SimpleTask::GetError(Ref<Orrery::MethodFault>& error)
{
   ScopedReadLock lock(this);
   error = _error;
}

// These getters take no lock themselves; the caller must already hold the read or write lock, as
// the asserts check.
int SimpleTask::GetProgressLocked()
{
   BASALT_ASSERT(IsReadLocked() || IsWriteLocked());
   return _progress;
}

TaskInfo::State SimpleTask::GetStateLocked()
{
   BASALT_ASSERT(IsReadLocked() || IsWriteLocked());
   return _state;
}

bool SimpleTask::IsCancelledLocked()
{
   BASALT_ASSERT(IsReadLocked() || IsWriteLocked());
   return _cancelled;
}

void SimpleTask::GetResultLocked(Ref<Orrery::Any>& result)
{
   BASALT_ASSERT(IsReadLocked() || IsWriteLocked());
   result = _result;
}

void SimpleTask::GetErrorLocked(Ref<Orrery::MethodFault>& error)
{
   BASALT_ASSERT(IsReadLocked() || IsWriteLocked());
   error = _error;
}

void SimpleTask::UpdateProgressPercent(int percent)
{
   ScopedWriteLock lock(this);
   UpdateProgressWritelocked(percent);
}

void SimpleTask::SetStateInt(TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* fault)
{
   ScopedWriteLock lock(this);
   SetStateIntWritelocked(state, result, fault);
}

// A null result still ends the task as success, with only the complete time recorded;
// SetStateError with a null fault ends it as error the same way.
void SimpleTask::SetStateSuccess(Orrery::Any* result)
{
   SetStateInt(TaskInfo::success, result, nullptr);
}

void SimpleTask::SetStateError(Orrery::MethodFault* fault)
{
   SetStateInt(TaskInfo::error, nullptr, fault);
}

// Throws after logging, so callers stop before changing any field.
void SimpleTask::RefuseTransitionLocked(TaskInfo::State requested)
{
   LogInternal(_logger.Get(), 3, "Attempting invalid state transition from %1 to %2", _state, requested);
   Orrery::ThrowFault<Cairn::Fault::InvalidState>();
}

// Allows only queued to running, and running to success or error; anything else, including setting
// the same state again, throws. A result must come with success and a fault with error: from
// running, SetStateInt(error, result, nullptr) passes the first check but is refused at the result
// branch before any field changes.
void SimpleTask::SetStateIntWritelocked(TaskInfo::State newState, Orrery::Any* result, Orrery::MethodFault* fault)
{
   BASALT_ASSERT(IsWriteLocked());
   if (_callingStateCallback) {
      // The callbacks after the one that asks would hear of this change before the one they are
      // still to be told of, and keep the older state as the last word.
      LogInternal(_logger.Get(), 3, "Refusing state change from %1 to %2 made by a state callback", _state, newState);
      Orrery::ThrowFault<Cairn::Fault::InvalidState>();
   }
   const bool starting = _state == TaskInfo::queued && newState == TaskInfo::running;
   const bool ending = _state == TaskInfo::running && (newState == TaskInfo::success || newState == TaskInfo::error);
   if (!starting && !ending) {
      RefuseTransitionLocked(newState);
   }
   // Every way a task ends passes here, so this is where its complete time is set.
   if (ending) {
      if (result != nullptr) {
         if (newState == TaskInfo::error) {
            RefuseTransitionLocked(newState);
         }
         BASALT_ASSERT(fault == 0);
         _result = result;
         _RecordAssign(ResultPath);
         LogInternal(_logger.Get(), 6, "Result set to %1", OrreryFormatterProxy(result));
      } else if (fault != nullptr) {
         if (newState == TaskInfo::success) {
            RefuseTransitionLocked(newState);
         }
         _error = fault;
         _RecordAssign(ErrorPath);
         LogInternal(_logger.Get(), 6, "Error set to %1", OrreryFormatterProxy(fault));
      }
      // Set for both success and error, even when neither a result nor a fault was given.
      _completeTime = Basalt::System::GetUtcDateTime();
      _RecordAssign(CompleteTimePath);
   }
   LogInternal(_logger.Get(), 5, "State set to %1", newState);
   // Assigned before the callbacks run, so the Locked getters called from a callback return the
   // new state.
   _state = newState;
   // By index: a callback may add another under the lock it already holds.
   for (size_t i = 0, count = _stateCallbacks.size(); i < count; ++i) {
      // count is fixed before the loop, so a callback added during it gets only its immediate call
      // from AddStateCallback; the copy stays valid if that push_back reallocates the vector.
      const StateCallback callback = _stateCallbacks[i];
      CallStateCallbackLocked(callback, "Unexpected exception from SetState callback", newState, result, fault);
   }
   _RecordAssign(StatePath);
}

void SimpleTask::UpdateProgressWritelocked(int percentDone)
{
   BASALT_ASSERT(IsWriteLocked());
   // The percent must be within 0 to 100. An unchanged value returns before any callback or
   // record, and a decrease is allowed but logged apart from advances.
   BASALT_ASSERT(percentDone >= 0 && percentDone <= 100);
   if (percentDone == _progress) {
      LogInternal(_logger.Get(), 6, "Progress is unchanged");
      return;
   }
   if (percentDone < _progress) {
      LogInternal(_logger.Get(), 4, "Progress decreased from %1 to %2", _progress, percentDone);
   } else {
      LogInternal(_logger.Get(), 6, "Progress advanced to %1", percentDone);
   }
   _progress = percentDone;
   for (size_t i = 0, count = _progressCallbacks.size(); i < count; ++i) {
      // Fixed count and copied callback, as in the state callback loop.
      const ProgressCallback callback = _progressCallbacks[i];
      GuardedCall(_logger.Get(), "Unexpected exception from TaskProgress callback",
                  [&] { callback(this, percentDone); });
   }
   _RecordAssign(ProgressPath);
}

void SimpleTask::Run()
{
   // The task must already have a reference: self below shares ownership with the queued work item
   // until the item runs.
   BASALT_ASSERT(GetRefCount() > 0);
   {
      ScopedWriteLock lock(this);
      // A second Run, or one after the task has ended, throws InvalidState before anything is
      // scheduled.
      if (_state != TaskInfo::queued) {
         Orrery::ThrowFault<Cairn::Fault::InvalidState>();
      }
      // Recorded under the same write lock as the move to running, so no reader sees running
      // without a start time.
      _startTime = Basalt::System::GetUtcDateTime();
      _RecordAssign(StartTimePath);
      SetStateIntWritelocked(TaskInfo::running, nullptr, nullptr);
   }
   LogInternal(_logger.Get(), 6, "Scheduling work item");
   Ref<SimpleTask> self(this);
   Basalt::System::GetThreadPool()->QueueWork(PreserveSession(Basalt::Functor<void()>([self] { self->RunWorkItem(); })));
}

void SimpleTask::RunWorkItem()
{
   {
      // The task may have ended before the item runs, for example through SetStateError from
      // another thread; then Work is not called.
      ScopedReadLock lock(this);
      BASALT_ASSERT(_state != TaskInfo::queued);
      if (_state != TaskInfo::running) {
         return;
      }
   }
   LogInternal(_logger.Get(), 5, "Running work method");
   // Work runs with no lock held, so it can use the setters that take the write lock; false means
   // it yielded.
   const bool done = CallWork();
   ScopedWriteLock lock(this);
   BASALT_ASSERT(_state != TaskInfo::queued);
   // The state is read again under the write lock, because Work or HandleThrow may already have
   // ended the task.
   FinishRunLocked(done);
}

bool SimpleTask::CallWork()
{
   try {
      // Each kind of throw becomes a fault passed to HandleThrow, which ends a running task as
      // error; CallWork then returns false and FinishRunLocked only logs the error state.
      return Work();
   } catch (const Orrery::MethodFault::Exception& e) {
      HandleThrow("MethodFault", e.what(), e.GetFault());
   } catch (const Basalt::TandrelRootError& e) {
      HandleThrow("TandrelRootError", e.GetMessage(), NewInternalError(e.GetMessage()).Get());
   } catch (const std::exception& e) {
      HandleThrow("std::exception", e.what(), NewInternalError(e.what()).Get());
   } catch (...) {
      HandleThrow("unknown exception", "unknown exception", NewInternalError("unknown exception").Get());
   }
   return false;
}

// From running: true after Cancel set the flag gives error with RequestCanceled, true otherwise
// gives success, and false leaves the task running. A task that Work has already ended is only
// logged.
void SimpleTask::FinishRunLocked(bool done)
{
   switch (_state) {
   case TaskInfo::running:
      if (!done) {
         LogInternal(_logger.Get(), 5, "Work function yielded");
      } else if (_cancelled) {
         LogInternal(_logger.Get(), 5, "Work function was cancelled");
         SetStateIntWritelocked(TaskInfo::error, nullptr, Ref<Orrery::Fault::RequestCanceled>(new Orrery::Fault::RequestCanceled).Get());
      } else {
         LogInternal(_logger.Get(), 5, "Work function completed successfully");
         SetStateIntWritelocked(TaskInfo::success, nullptr, nullptr);
      }
      break;
   case TaskInfo::error:
      LogInternal(_logger.Get(), 5, "Work function completed with error");
      break;
   default:
      LogInternal(_logger.Get(), 5, "Work function completed successfully");
      break;
   }
}

void SimpleTask::HandleThrow(const std::string& typeName, const std::string& message, Orrery::MethodFault* fault)
{
   BASALT_ASSERT(fault != 0);
   ScopedWriteLock lock(this);
   BASALT_ASSERT(_state != TaskInfo::queued);
   LogInternal(_logger.Get(), 5, "Work function threw %1: %2", typeName, message);
   LogInternal(_logger.Get(), 5, "Fault: \n%1", OrreryFormatterProxy(fault));
   // A fault thrown after the task already ended is logged but does not overwrite its final state.
   if (_state != TaskInfo::running) {
      LogInternal(_logger.Get(), 5, "Task state is already %1, fault ignored", _state);
      return;
   }
   SetStateIntWritelocked(TaskInfo::error, nullptr, fault);
}

void SimpleTask::Cancel()
{
   ScopedWriteLock lock(this);
   // Cancel only sets the flag and calls DoCancel; the task ends when Work returns true and
   // FinishRunLocked sees the flag. Repeated calls, non-cancellable tasks and ended tasks return
   // without effect.
   if (_cancelled || !_cancellable || _state == TaskInfo::success || _state == TaskInfo::error) {
      return;
   }
   _cancelled = true;
   _RecordAssign(CancelledPath);
   // DoCancel runs while the write lock is held.
   GuardedCall(_logger.Get(), "Unexpected exception from DoCancel", [this] { DoCancel(); });
}

void SimpleTask::AddProgressCallback(const ProgressCallback& callback)
{
   ScopedWriteLock lock(this);
   _progressCallbacks.push_back(callback);
   const int progress = _progress;
   // A new callback is called at once with the current progress, so it needs no separate first
   // read.
   GuardedCall(_logger.Get(), "Unexpected exception from progress callback", [&] { callback(this, progress); });
}

void SimpleTask::AddStateCallback(const StateCallback& callback)
{
   ScopedWriteLock lock(this);
   _stateCallbacks.push_back(callback);
   // Called at once with the current state, result and error, under the same guard as the loop, so
   // it cannot change the state from inside that call either.
   CallStateCallbackLocked(callback, "Unexpected exception from progress callback", _state, _result.Get(),
                           _error.Get());
}

void SimpleTask::CallStateCallbackLocked(const StateCallback& callback, const char* message, TaskInfo::State state,
                                         Orrery::Any* result, Orrery::MethodFault* fault)
{
   // A callback may add another, whose immediate call nests inside this one.
   const bool outer = std::exchange(_callingStateCallback, true);
   GuardedCall(_logger.Get(), message, [&] { callback(this, state, result, fault); });
   // Restoring the saved value rather than false keeps an outer call's guard set after a nested
   // call returns.
   _callingStateCallback = outer;
}

void SimpleTask::GetInfo(Ref<TaskInfo>& info)
{
   ScopedReadLock lock(this);
   GetInfoLocked(info);
}

// Builds a fresh snapshot on each call. Start and complete times are set only once recorded, so a
// queued task has neither; locked is an empty MoRef array and the reason is system.
void SimpleTask::GetInfoLocked(Ref<TaskInfo>& info)
{
   info = new TaskInfo;
   info->SetKey(GetMoId());
   info->SetTask(_GetRef());
   info->SetDescriptionId(_taskType);
   info->SetLocked(Ref<Orrery::DataArray>(new Orrery::DataArray(Orrery::MoRef::StaticType())).Get());
   info->SetState(_state);
   info->SetCancelled(_cancelled);
   info->SetCancelable(_cancellable);
   info->SetError(_error.Get());
   info->SetResult(_result.Get());
   info->SetProgress(_progress);
   info->SetReason(Ref<Cairn::TaskReason>(new Cairn::TaskReasonSystem).Get());
   info->SetQueueTime(_queueTime);
   if (_startTime) {
      info->SetStartTime(*_startTime);
   }
   if (_completeTime) {
      info->SetCompleteTime(*_completeTime);
   }
}

// Only the info property is served, built fresh through GetInfo; any other name returns false.
bool SimpleTask::_ReadProperty(const std::string& name, Ref<Orrery::Any>& value)
{
   if (name != "info") {
      return false;
   }
   Ref<TaskInfo> info;
   GetInfo(info);
   value = info.Get();
   return true;
}

// These mutators all throw NotImplemented; state and progress change only through SetStateInt,
// UpdateProgressPercent and the run path.
void SimpleTask::UpdateProgress(int)
{
   Orrery::ThrowFault<Orrery::Fault::NotImplemented>();
}

void SimpleTask::SetState(TaskInfo::State, Orrery::Any*, Orrery::MethodFault*)
{
   Orrery::ThrowFault<Orrery::Fault::NotImplemented>();
}

void SimpleTask::SetCustomValue(const std::string&, const std::string&)
{
   Orrery::ThrowFault<Orrery::Fault::NotImplemented>();
}

void SimpleTask::GetAvailableField(Ref<Orrery::DataArray>&)
{
   Orrery::ThrowFault<Orrery::Fault::NotImplemented>();
}

void SimpleTask::GetValue(Ref<Orrery::DataArray>&)
{
   Orrery::ThrowFault<Orrery::Fault::NotImplemented>();
}

} // namespace Dr
