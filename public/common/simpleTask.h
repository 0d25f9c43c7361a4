#pragma once
// A local task: runs its work method on the thread pool and is served as a Hub-style task.

#include <basalt/dateTime.h>
#include <basalt/functor.h>
#include <basalt/lock.h>
#include <basalt/logger.h>
#include <basalt/runTimeFailure.h>
#include <basalt/threadSafety.h>
#include <cairn/task.h>
#include <common/orrery/orrerySync.h>
#include <orrery/managedObject.h>

#include <optional>
#include <string>
#include <vector>

namespace Dr {

// queued -> running (Run) -> success or error (final). Every mutable field is guarded by the
// task's reader/writer lock; state and progress callbacks run while the write lock is held.
// Subclasses supply Work() and fill the lifetime slots (for example through OrreryLifetimeMixin).
class SimpleTask : public virtual Cairn::Task,
                   public virtual LifetimeMixin,
                   public Orrery::ManagedObjectImpl,
                   public Basalt::System::RWLockableObjectImpl,
                   public Basalt::ObjectImpl {
public:
   using TaskInfo = Cairn::TaskInfo;
   using ProgressCallback = Basalt::Functor<void(SimpleTask*, int)>;
   using StateCallback = Basalt::Functor<void(SimpleTask*, TaskInfo::State, Orrery::Any*, Orrery::MethodFault*)>;

   SimpleTask(const std::string& taskType, Basalt::Service::Logger* logger, bool cancellable);

   const std::string& GetTaskType() const { return _taskType; }
   Basalt::Service::Logger* GetLogger() const { return _logger.Get(); }

   int GetProgress();
   TaskInfo::State GetState();
   bool IsCancelled();
   bool IsCancellable() const { return _cancellable; }
   void GetResult(Basalt::Ref<Orrery::Any>& result);
   void GetError(Basalt::Ref<Orrery::MethodFault>& error);

   virtual void UpdateProgressPercent(int percent);
   virtual void SetStateSuccess(Orrery::Any* result);
   virtual void SetStateError(Orrery::MethodFault* fault);
   virtual void SetStateInt(TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* fault);

   // Moves a queued task to running and queues its work method; returns at once. The caller holds
   // a reference to the task (a run-time failure otherwise).
   void Run();
   // Turns an exception that left the work method into the task's fault.
   void HandleThrow(const std::string& typeName, const std::string& message, Orrery::MethodFault* fault);

   // The callback is kept for the task's life and called at once with the current values. A state
   // callback must not change this task's state: every callback is told of one change before the
   // next one begins, so such a change is refused with Cairn::Fault::InvalidState.
   void AddProgressCallback(const ProgressCallback& callback);
   void AddStateCallback(const StateCallback& callback);

   // Cairn::Task
   void GetInfo(Basalt::Ref<TaskInfo>& info) override;
   void Cancel() override;
   // Remote callers cannot drive a local task.
   void UpdateProgress(int percentDone) override;
   void SetState(TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* fault) override;
   void UpdateDescription(Orrery::LocalizableMessage*) override { BASALT_ASSERT(false); }
   void SetCustomValue(const std::string& key, const std::string& value) override;
   void GetAvailableField(Basalt::Ref<Orrery::DataArray>& fields) override;
   void GetValue(Basalt::Ref<Orrery::DataArray>& values) override;

   const Orrery::Type& GetType() const override { return Cairn::Task::StaticType(); }

protected:
   // Only the last reference ends a task: the pool and the callers that hand it on hold references
   // and would otherwise end a task its owner still uses, or one that was never on the heap.
   ~SimpleTask() override;

   // The work method: true when the work is done, false when it handed the task on (yielded)
   // and something else will end it.
   virtual bool Work() = 0;
   // Called once, under the write lock, when a cancellable task is first cancelled.
   virtual void DoCancel() {}
   virtual void SetStateIntWritelocked(TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* fault)
      BASALT_REQUIRES(this);
   virtual void UpdateProgressWritelocked(int percentDone) BASALT_REQUIRES(this);

   int GetProgressLocked() BASALT_REQUIRES_SHARED(this);
   TaskInfo::State GetStateLocked() BASALT_REQUIRES_SHARED(this);
   bool IsCancelledLocked() BASALT_REQUIRES_SHARED(this);
   void GetResultLocked(Basalt::Ref<Orrery::Any>& result) BASALT_REQUIRES_SHARED(this);
   void GetErrorLocked(Basalt::Ref<Orrery::MethodFault>& error) BASALT_REQUIRES_SHARED(this);

   bool _ReadProperty(const std::string& name, Basalt::Ref<Orrery::Any>& value) override;

private:
   void RunWorkItem();
   bool CallWork();
   void FinishRunLocked(bool done) BASALT_REQUIRES(this);
   void GetInfoLocked(Basalt::Ref<TaskInfo>& info) BASALT_REQUIRES_SHARED(this);
   void CallStateCallbackLocked(const StateCallback& callback, const char* message, TaskInfo::State state,
                                Orrery::Any* result, Orrery::MethodFault* fault) BASALT_REQUIRES(this);
   [[noreturn]] void RefuseTransitionLocked(TaskInfo::State requested) BASALT_REQUIRES_SHARED(this);

   Basalt::Ref<Basalt::Service::Logger> _logger;
   const std::string _taskType;
   int _progress BASALT_GUARDED_BY(this) = 0;
   TaskInfo::State _state BASALT_GUARDED_BY(this) = TaskInfo::queued;
   bool _cancelled BASALT_GUARDED_BY(this) = false;
   const bool _cancellable;
   Basalt::Ref<Orrery::MethodFault> _error BASALT_GUARDED_BY(this);
   Basalt::Ref<Orrery::Any> _result BASALT_GUARDED_BY(this);
   std::vector<ProgressCallback> _progressCallbacks BASALT_GUARDED_BY(this);
   std::vector<StateCallback> _stateCallbacks BASALT_GUARDED_BY(this);
   bool _callingStateCallback BASALT_GUARDED_BY(this) = false;
   const Basalt::System::DateTime _queueTime;
   std::optional<Basalt::System::DateTime> _startTime BASALT_GUARDED_BY(this);
   std::optional<Basalt::System::DateTime> _completeTime BASALT_GUARDED_BY(this);
};

} // namespace Dr
