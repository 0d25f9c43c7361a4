/*
 * Tracks a group of local SimpleTasks for a caller. AddTasks records each task reference and
 * subscribes to the task's progress and state callbacks; a CallbackProcessor turns those into the
 * caller's progress and done callbacks, queued and run one after another by a single thread-pool
 * work item. The wrapper and processor share one mutex and one condition: records, the progress
 * sum, the active count and the failure flag change under the mutex, and caller callbacks run with
 * it released. WaitForCompletion blocks until no task is active and the queue has drained, the
 * wrapper is destroyed or the timeout passes; the getters read each task's stored state, result
 * and error. Destruction shuts the processor down, dropping queued callbacks, and waits for a
 * callback running on another thread.
 */
#include <common/multiLocaltaskWrapper.h>

#include "taskGroup.h"

#include <common/formatterProxy.h>
#include <common/guardedCall.h>
#include <common/sessionPreservingFunctor.h>
#include <common/simpleTask.h>
#include <common/simpleTaskStepProgress.h>

#include <basalt/application.h>
#include <basalt/clock.h>
#include <basalt/exception.h>
#include <basalt/runTimeFailure.h>
#include <basalt/threadPool.h>
#include <orrery/adapterServer.h>
#include <orrery/faults.h>

#include <deque>
#include <set>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Basalt::System::Condition;
using Basalt::System::Mutex;
using Basalt::System::MutexLocker;
using Cairn::TaskInfo;

namespace {

// Releases a held mutex for its scope and takes it again on the way out, also when unwinding.
// (The analysis cannot follow a scope that gives a lock back: to it the mutex stays held.)
class MutexUnlocker {
public:
   // The caller must hold the mutex on entry; it is held again on every way out.
   explicit MutexUnlocker(Mutex& mutex) BASALT_NO_THREAD_SAFETY_ANALYSIS : _mutex(mutex) { _mutex.Unlock(); }
   ~MutexUnlocker() BASALT_NO_THREAD_SAFETY_ANALYSIS { _mutex.Lock(); }
   MutexUnlocker(const MutexUnlocker&) = delete;
   MutexUnlocker& operator=(const MutexUnlocker&) = delete;

private:
   Mutex& _mutex;
};

// The task served under the reference's identifier; null when there is none.
Ref<SimpleTask> LookupTask(Orrery::MoRef* taskRef)
{
   Ref<Orrery::ManagedObject> object;
   // Logged at level 7 and answered with null; a null entry later becomes a not-found error record
   // in AddTasksInt.
   if (!Orrery::GetAdapterServer()->LookupObject(taskRef->GetId(), object)) {
      LogInternal(Basalt::Service::GetApp()->GetLogManager()->GetRootLogger(), 7, "Failed to lookup object '%1'",
                  taskRef->GetId());
      return nullptr;
   }
   // Null too when the served object is not a SimpleTask.
   return Ref<SimpleTask>(dynamic_cast<SimpleTask*>(object.Get()));
}

} // namespace

// Follows the tasks for its wrapper and runs the caller's callbacks, queued, on the thread pool.
// Shares the wrapper's mutex; the tasks' callbacks keep it alive after the wrapper is gone, when
// they find it shut down and do nothing.
class MultiLocaltaskWrapper::CallbackProcessor : public Basalt::ObjectImpl {
public:
   class CallbackCtx;
   class ProgressCallbackCtx;
   class DoneCallbackCtx;

   // The mutex and condition come as shared pointers so they outlive the wrapper; Shutdown clears
   // the raw wrapper pointer.
   CallbackProcessor(Basalt::Service::Logger* logger, const ProgressFunctor& progressFunctor,
                     const DoneFunctor& doneFunctor, MultiLocaltaskWrapper* wrapper, std::shared_ptr<Mutex> mutex,
                     std::shared_ptr<Condition> condition)
      : _mutex(std::move(mutex)),
        _condition(std::move(condition)),
        _wrapper(wrapper),
        _progressFunctor(progressFunctor),
        _doneFunctor(doneFunctor),
        _logger(logger)
   {}

   // See MultiLocaltaskWrapper::AssertLocked.
   void AssertLocked() const BASALT_ASSERT_CAPABILITY(*_mutex) { BASALT_ASSERT(_mutex->IsLocked()); }

   void Subscribe(SimpleTask* task) BASALT_REQUIRES(*_mutex);
   void HandleProgress(SimpleTask* task, int progress);
   void HandleState(SimpleTask* task, TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* error);
   // Calls the caller's done functor on this thread, releasing the mutex for the call.
   void CallDone(Orrery::MoRef* task, TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* error,
                 MultiLocaltaskWrapper& wrapper) BASALT_REQUIRES(*_mutex);
   void FireProgress(Orrery::MoRef* task, int progress, int totalProgress, MultiLocaltaskWrapper& wrapper)
      BASALT_REQUIRES(*_mutex);
   void FireDone(Orrery::MoRef* task, TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* error,
                 MultiLocaltaskWrapper& wrapper) BASALT_REQUIRES(*_mutex);
   // Drops the queued callbacks unfired and forgets the wrapper; returns how many were dropped.
   size_t Shutdown() BASALT_REQUIRES(*_mutex);

   bool IsShutDownLocked() const BASALT_REQUIRES(*_mutex) { return !_enabled; }
   // Idle means no work item is scheduled or running and nothing waits in the queue.
   bool IsIdleLocked() const BASALT_REQUIRES(*_mutex) { return !_processing && _queue.empty(); }
   bool IsFiringOnThisThreadLocked() const BASALT_REQUIRES(*_mutex)
   {
      return _firingThread == Basalt::System::CurrentThreadId();
   }
   // A callback on this thread is not counted, so a destructor called from inside a caller
   // callback does not wait for itself.
   bool IsFiringElsewhereLocked() const BASALT_REQUIRES(*_mutex)
   {
      return _firingThread != 0 && !IsFiringOnThisThreadLocked();
   }

private:
   // Marks a caller callback in progress on this thread; waiters hear when it ends.
   class FiringScope {
   public:
      // Built and destroyed with the mutex held: CallUnlocked's unlocker lives inside this scope,
      // so the mutex is locked again before the destructor runs.
      explicit FiringScope(CallbackProcessor& processor) : _processor(processor)
      {
         _processor._firingThread = Basalt::System::CurrentThreadId();
      }
      ~FiringScope()
      {
         _processor._firingThread = 0;
         // Wakes the destructor waiting for callbacks elsewhere and any WaitForCompletion waiter.
         _processor._condition->Broadcast();
      }
      FiringScope(const FiringScope&) = delete;
      FiringScope& operator=(const FiringScope&) = delete;

   private:
      CallbackProcessor& _processor;
   };

   template <typename Call>
   void CallUnlocked(const char* message, Call call) BASALT_REQUIRES(*_mutex)
   {
      // The mutex is taken again when the call returns or throws.
      MutexUnlocker unlock(*_mutex);
      GuardedCall(_logger.Get(), message, call);
   }
   void Enqueue(std::unique_ptr<CallbackCtx> ctx) BASALT_REQUIRES(*_mutex);
   void Process();

   std::shared_ptr<Mutex> _mutex;
   std::shared_ptr<Condition> _condition;
   // False once Shutdown has run; the task handlers then return at once.
   bool _enabled BASALT_GUARDED_BY(*_mutex) = true;
   MultiLocaltaskWrapper* _wrapper BASALT_GUARDED_BY(*_mutex);
   std::deque<std::unique_ptr<CallbackCtx>> _queue BASALT_GUARDED_BY(*_mutex);
   // True from the moment Enqueue schedules a work item until Process finds the queue empty, so
   // one item at a time drains the queue and callbacks fire in order, never two together.
   bool _processing BASALT_GUARDED_BY(*_mutex) = false;
   // Thread id of the caller callback now running, or zero when none runs.
   uint64_t _firingThread BASALT_GUARDED_BY(*_mutex) = 0;
   ProgressFunctor _progressFunctor BASALT_GUARDED_BY(*_mutex);
   DoneFunctor _doneFunctor BASALT_GUARDED_BY(*_mutex);
   Ref<Basalt::Service::Logger> _logger;
};

// A queued caller callback with its arguments; the wrapper pointer is captured when it is queued.
class MultiLocaltaskWrapper::CallbackProcessor::CallbackCtx {
public:
   CallbackCtx(Orrery::MoRef* task, MultiLocaltaskWrapper* wrapper, Basalt::Service::Logger* logger)
      : _task(task), _wrapper(wrapper), _logger(logger)
   {}
   virtual ~CallbackCtx() = default;
   virtual void Fire() = 0;

protected:
   const Ref<Orrery::MoRef> _task;
   MultiLocaltaskWrapper* const _wrapper;
   const Ref<Basalt::Service::Logger> _logger;
};

class MultiLocaltaskWrapper::CallbackProcessor::ProgressCallbackCtx : public CallbackCtx {
public:
   // _fire reaches FireProgress through a lambda that expects the mutex held, as Process holds it
   // while calling Fire.
   ProgressCallbackCtx(CallbackProcessor* processor, Orrery::MoRef* task, int progress, int totalProgress)
      : CallbackCtx(task, processor->_wrapper, processor->_logger.Get()),
        _fire(PreserveSession(ProgressFunctor(
           [processor](Orrery::MoRef* t, int p, int total, MultiLocaltaskWrapper& w) {
              processor->AssertLocked();
              processor->FireProgress(t, p, total, w);
           }))),
        _progress(progress),
        _totalProgress(totalProgress)
   {}

   void Fire() override
   {
      LogInternal(_logger.Get(), 7,
                  "MLTW, Firing progress callback with arguments:\ntask = '%1'\nprogress = %2\ntotalProgress = %3",
                  _task->GetId(), _progress, _totalProgress);
      _fire(_task.Get(), _progress, _totalProgress, *_wrapper);
   }

private:
   const ProgressFunctor _fire;
   const int _progress;
   const int _totalProgress;
};

class MultiLocaltaskWrapper::CallbackProcessor::DoneCallbackCtx : public CallbackCtx {
public:
   DoneCallbackCtx(CallbackProcessor* processor, Orrery::MoRef* task, TaskInfo::State state, Orrery::Any* result,
                   Orrery::MethodFault* error)
      : CallbackCtx(task, processor->_wrapper, processor->_logger.Get()),
        _fire(PreserveSession(DoneFunctor([processor](Orrery::MoRef* t, TaskInfo::State s, Orrery::Any* r,
                                                      Orrery::MethodFault* e, MultiLocaltaskWrapper& w) {
           processor->AssertLocked();
           processor->FireDone(t, s, r, e, w);
        }))),
        _state(state),
        _result(result),
        _error(error)
   {}

   void Fire() override
   {
      LogInternal(_logger.Get(), 7,
                  "MLTW, Firing done callback with arguments:\ntask = '%1'\nstate = '%2'\nresult = %3\nerror = %4",
                  _task->GetId(), _state, OrreryFormatterProxy(_result.Get()), OrreryFormatterProxy(_error.Get()));
      _fire(_task.Get(), _state, _result.Get(), _error.Get(), *_wrapper);
   }

private:
   const DoneFunctor _fire;
   const TaskInfo::State _state;
   const Ref<Orrery::Any> _result;
   const Ref<Orrery::MethodFault> _error;
};

void MultiLocaltaskWrapper::CallbackProcessor::Subscribe(SimpleTask* task)
{
   BASALT_ASSERT(_mutex->IsLocked());
   // The handlers hold this reference, so the processor lives as long as the task keeps its
   // callbacks, also after the wrapper is gone.
   const Ref<CallbackProcessor> self(this);
   // The task calls each new callback at once, under its own lock, and the handlers take the mutex.
   MutexUnlocker unlock(*_mutex);
   task->AddProgressCallback(PreserveSession(
      SimpleTask::ProgressCallback([self](SimpleTask* t, int progress) { self->HandleProgress(t, progress); })));
   task->AddStateCallback(PreserveSession(SimpleTask::StateCallback(
      [self](SimpleTask* t, TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* error) {
         self->HandleState(t, state, result, error);
      })));
}

void MultiLocaltaskWrapper::CallbackProcessor::HandleProgress(SimpleTask* task, int progress)
{
   MutexLocker lock(*_mutex);
   LogInternal(_logger.Get(), 7, "MLTW, handling task progress");
   // After Shutdown the wrapper pointer is null; this return keeps late task callbacks away from
   // it.
   if (!_enabled) {
      return;
   }
   _wrapper->AssertLocked();
   // The sum is updated before queuing, so the callback carries the total as of this event.
   const int totalProgress = _wrapper->HandleTaskProgress(task, progress);
   if (_progressFunctor) {
      Orrery::MoRef* taskRef = _wrapper->FindRecordLocked(task)->first.Get();
      Enqueue(std::make_unique<ProgressCallbackCtx>(this, taskRef, progress, totalProgress));
   }
}

void MultiLocaltaskWrapper::CallbackProcessor::HandleState(SimpleTask* task, TaskInfo::State state,
                                                           Orrery::Any* result, Orrery::MethodFault* error)
{
   MutexLocker lock(*_mutex);
   LogInternal(_logger.Get(), 7, "MLTW, handling task state");
   if (!_enabled) {
      return;
   }
   _wrapper->AssertLocked();
   std::optional<int> totalProgress;
   // Non-final states only update the record; no callback is queued.
   if (!_wrapper->HandleTaskState(task, state, result, error, totalProgress)) {
      return;
   }
   Orrery::MoRef* taskRef = _wrapper->FindRecordLocked(task)->first.Get();
   // The task's last share of the total reaches the caller before the news that it ended.
   if (totalProgress && _progressFunctor) {
      Enqueue(std::make_unique<ProgressCallbackCtx>(this, taskRef, 100, *totalProgress));
   }
   if (_doneFunctor) {
      Enqueue(std::make_unique<DoneCallbackCtx>(this, taskRef, state, result, error));
   }
   // Wakes waiters if this was the last active task; they still need the queue to drain, which
   // Process signals again.
   _wrapper->Complete();
}

void MultiLocaltaskWrapper::CallbackProcessor::CallDone(Orrery::MoRef* task, TaskInfo::State state,
                                                        Orrery::Any* result, Orrery::MethodFault* error,
                                                        MultiLocaltaskWrapper& wrapper)
{
   BASALT_ASSERT(_mutex->IsLocked());
   // A copy: Shutdown may clear _doneFunctor while the mutex is released, and the functor being
   // called must stay alive.
   const DoneFunctor done = _doneFunctor;
   if (done) {
      CallUnlocked("Unexpected exception from done callback", [&] { done(task, state, result, error, wrapper); });
   }
}

void MultiLocaltaskWrapper::CallbackProcessor::FireProgress(Orrery::MoRef* task, int progress, int totalProgress,
                                                            MultiLocaltaskWrapper& wrapper)
{
   BASALT_ASSERT(_mutex->IsLocked());
   // Copied for the same reason as in CallDone.
   const ProgressFunctor callback = _progressFunctor;
   FiringScope firing(*this);
   CallUnlocked("Unexpected exception from progress callback",
                [&] { callback(task, progress, totalProgress, wrapper); });
}

void MultiLocaltaskWrapper::CallbackProcessor::FireDone(Orrery::MoRef* task, TaskInfo::State state,
                                                        Orrery::Any* result, Orrery::MethodFault* error,
                                                        MultiLocaltaskWrapper& wrapper)
{
   FiringScope firing(*this);
   CallDone(task, state, result, error, wrapper);
}

size_t MultiLocaltaskWrapper::CallbackProcessor::Shutdown()
{
   BASALT_ASSERT(_mutex->IsLocked());
   const size_t dropped = _queue.size();
   _queue.clear();
   _enabled = false;
   _wrapper = nullptr;
   // Clearing the functors lets go of the caller's callbacks even while the processor lives on in
   // the tasks' callbacks.
   _progressFunctor.Clear();
   _doneFunctor.Clear();
   return dropped;
}

void MultiLocaltaskWrapper::CallbackProcessor::Enqueue(std::unique_ptr<CallbackCtx> ctx)
{
   BASALT_ASSERT(_mutex->IsLocked());
   LogInternal(_logger.Get(), 7, "MLTW, enqueueing callback");
   _queue.push_back(std::move(ctx));
   // Only one work item at a time; later callbacks join the queue it is already draining.
   if (!_processing) {
      const Ref<CallbackProcessor> self(this);
      // The reference keeps the processor alive until the work item runs.
      Basalt::System::GetThreadPool()->QueueWork(Basalt::Functor<void()>([self] { self->Process(); }));
      _processing = true;
   }
}

void MultiLocaltaskWrapper::CallbackProcessor::Process()
{
   // The mutex is held across the whole loop and released only inside each caller callback.
   MutexLocker lock(*_mutex);
   LogInternal(_logger.Get(), 7, "MLTW, Processing callbacks");
   for (;;) {
      BASALT_ASSERT(_processing);
      if (_queue.empty()) {
         _processing = false;
         break;
      }
      // Moved out of the queue before firing, so a Shutdown clearing the queue during the unlocked
      // callback cannot destroy the context that is running.
      const std::unique_ptr<CallbackCtx> ctx = std::move(_queue.front());
      _queue.pop_front();
      ctx->Fire();
   }
   if (_wrapper != nullptr) {
      _wrapper->AssertLocked();
      // The second wake-up: IsCompleteLocked also needs the processor idle, which holds only from
      // here.
      _wrapper->Complete();
   }
}

MultiLocaltaskWrapper::MultiLocaltaskWrapper(Basalt::Service::Logger* logger, const ProgressFunctor& progressFunctor,
                                             const DoneFunctor& doneFunctor)
{
   Init(logger, progressFunctor, doneFunctor);
}

MultiLocaltaskWrapper::MultiLocaltaskWrapper(Basalt::Service::Logger* logger, const DoneFunctor& doneFunctor)
{
   Init(logger, ProgressFunctor(), doneFunctor);
}

MultiLocaltaskWrapper::MultiLocaltaskWrapper(Basalt::Service::Logger* logger, SimpleTaskStepProgress& step,
                                             const DoneFunctor& doneFunctor)
{
   Init(logger, TaskGroup::StepProgressFunctor<MultiLocaltaskWrapper>(step), doneFunctor);
}

void MultiLocaltaskWrapper::Init(Basalt::Service::Logger* logger, const ProgressFunctor& progressFunctor,
                                 const DoneFunctor& doneFunctor)
{
   BASALT_ASSERT(logger != 0);
   _logger = logger;
   // Shared so that the processor and a waiter in WaitForCompletion can keep using them after the
   // wrapper is destroyed.
   _mutex = std::make_shared<Mutex>();
   _condition = std::make_shared<Condition>();
   _processor = new CallbackProcessor(logger, progressFunctor, doneFunctor, this, _mutex, _condition);
}

void MultiLocaltaskWrapper::AssertLocked() const
{
   BASALT_ASSERT(_mutex->IsLocked());
}

MultiLocaltaskWrapper::~MultiLocaltaskWrapper()
{
   MutexLocker lock(*_mutex);
   _processor->AssertLocked();
   // Queued callbacks are dropped, not run.
   const size_t dropped = _processor->Shutdown();
   LogInternal(_logger.Get(), 7, "MLTW, shutting down, %1 queued callbacks dropped", dropped);
   // Waiters wake, find the processor shut down and return false.
   _condition->Broadcast();
   // A callback running on another thread still uses this wrapper.
   while (_processor->IsFiringElsewhereLocked()) {
      // Wait releases the mutex; FiringScope's destructor broadcasts when that callback ends.
      _condition->Wait(*_mutex);
   }
}

void MultiLocaltaskWrapper::AddTask(Orrery::MoRef* taskRef)
{
   BASALT_ASSERT(taskRef != 0);
   // A one-element array taken through the same path as AddTasks.
   AddTasks(TaskGroup::SingleTaskArray(taskRef).Get());
}

void MultiLocaltaskWrapper::AddTasks(Orrery::DataArray* taskRefs)
{
   BASALT_ASSERT(taskRefs != 0);
   const TaskGroup::TaskRefArray refs(taskRefs);
   MutexLocker lock(*_mutex);
   std::vector<Ref<SimpleTask>> tasks;
   // Everything is checked before any record is added, so a throw leaves the wrapper unchanged.
   SanityCheckTasksToAdd(&refs, tasks);
   AddTasksInt(&refs, tasks);
}

void MultiLocaltaskWrapper::SanityCheckTasksToAdd(const TaskGroup::TaskRefArray* taskRefs,
                                                  std::vector<Ref<SimpleTask>>& tasks)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(taskRefs != 0);
   std::set<Orrery::MoRef*, Orrery::MoRef::Less> seen;
   // For refs [A, A] the second A throws InvalidArgumentException; a ref already tracked throws
   // AlreadyExistsException; an id that is not served does not throw and yields a null entry.
   for (int i = 0; i < taskRefs->GetLength(); ++i) {
      BASALT_ASSERT(taskRefs->GetAt(i) != 0);
      Orrery::MoRef* taskRef = taskRefs->GetAt(i);
      if (!seen.insert(taskRef).second) {
         BASALT_THROW(Basalt::InvalidArgumentException, "Invalid argument");
      }
      if (_tasks.count(Ref<Orrery::MoRef>(taskRef)) != 0) {
         BASALT_THROW(Basalt::AlreadyExistsException, "Already Exists");
      }
      tasks.push_back(LookupTask(taskRef));
   }
}

void MultiLocaltaskWrapper::AddTasksInt(const TaskGroup::TaskRefArray* taskRefs,
                                        const std::vector<Ref<SimpleTask>>& tasks)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(taskRefs != 0);
   BASALT_ASSERT(taskRefs->GetLength() == static_cast<int>(tasks.size()));
   _processor->AssertLocked();
   // Every record is in place before the first subscription releases the mutex, so that a
   // concurrent AddTasks sees the whole group and the first totals count every task.
   for (int i = 0; i < taskRefs->GetLength(); ++i) {
      Orrery::MoRef* taskRef = taskRefs->GetAt(i);
      // Found tasks count as active and start running at progress 0; unfound ones get an inactive
      // record in the error state with a not-found fault and are not counted active.
      if (tasks[i]) {
         ++_activeCount;
         _tasks.emplace(taskRef, LocalTaskRecord{true, 0, TaskInfo::running, nullptr, nullptr});
      } else {
         _tasks.emplace(taskRef,
                        LocalTaskRecord{false, 0, TaskInfo::error, nullptr, TaskGroup::NewNotFoundFault(taskRef)});
      }
   }
   for (int i = 0; i < taskRefs->GetLength(); ++i) {
      Orrery::MoRef* taskRef = taskRefs->GetAt(i);
      if (tasks[i]) {
         // The mutex is released during each subscription, so handlers and other callers can run
         // between tasks.
         _processor->Subscribe(tasks[i].Get());
      } else {
         const Ref<Orrery::MethodFault> error = CheckTask(taskRef).error;
         // A task that was not found gets its done callback at once on this thread, outside the
         // queue, with the state argument running and the not-found fault.
         _processor->CallDone(taskRef, TaskInfo::running, nullptr, error.Get(), *this);
      }
   }
}

MultiLocaltaskWrapper::TaskMap::iterator MultiLocaltaskWrapper::FindRecordLocked(SimpleTask* task)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(task != 0);
   // Keyed by the task's own reference; every task passed here must have a record from
   // AddTasksInt, as the assertion requires.
   auto it = _tasks.find(Ref<Orrery::MoRef>(task->_GetRef()));
   BASALT_ASSERT(it != _tasks.end());
   return it;
}

int MultiLocaltaskWrapper::HandleTaskProgress(SimpleTask* task, int progress)
{
   BASALT_ASSERT(_mutex->IsLocked());
   LocalTaskRecord& record = FindRecordLocked(task)->second;
   // The sum holds each task's latest progress: a task going from 30 to 50 raises it by 20.
   _progressSum += progress - record.progress;
   record.progress = progress;
   // The total is formed from the sum and the number of records, not-found ones included.
   return TaskGroup::TotalProgress(_progressSum, _tasks.size());
}

bool MultiLocaltaskWrapper::HandleTaskState(SimpleTask* task, TaskInfo::State state, Orrery::Any* result,
                                            Orrery::MethodFault* error, std::optional<int>& totalProgress)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(task != 0);
   const auto it = FindRecordLocked(task);
   // One error among the tasks makes WaitForCompletion return false, even when later tasks
   // succeed.
   if (state == TaskInfo::error) {
      _failed = true;
   }
   it->second.state = state;
   it->second.result = result;
   it->second.error = error;
   if (!TaskGroup::IsFinal(state)) {
      return false;
   }
   // An ended task weighs 100 in the total, whatever it reported last.
   if (it->second.progress != 100) {
      // Example: a task last at 40 ends; the sum rises by 60 and HandleState queues a progress
      // callback of 100 with the new total. A task already at 100 leaves totalProgress empty and
      // no extra progress callback is queued.
      totalProgress = HandleTaskProgress(task, 100);
   }
   FinishTask(it->first.Get());
   return true;
}

void MultiLocaltaskWrapper::FinishTask(Orrery::MoRef* taskRef)
{
   BASALT_ASSERT(_mutex->IsLocked());
   CheckTask(taskRef).active = false;
   --_activeCount;
   LogInternal(_logger.Get(), 7, "MLTW, number of active tasks set to %1", _activeCount);
}

void MultiLocaltaskWrapper::Complete()
{
   BASALT_ASSERT(_mutex->IsLocked());
   // The broadcast only wakes waiters to recheck the full condition themselves.
   if (_activeCount == 0) {
      _condition->Broadcast();
   }
}

// A waiter inside a caller callback cannot wait for the processing that runs it.
bool MultiLocaltaskWrapper::IsCompleteLocked()
{
   _processor->AssertLocked();
   // Example: a done callback calling WaitForCompletion on the processing thread finds _processing
   // set but the firing on this thread, and returns at once instead of waiting for itself.
   return _activeCount == 0 && (_processor->IsIdleLocked() || _processor->IsFiringOnThisThreadLocked());
}

bool MultiLocaltaskWrapper::WaitForCompletion(int64_t timeout)
{
   // Held here, so that a wrapper destroyed during the wait leaves them to this waiter; once the
   // processor is shut down, nothing of the wrapper itself is touched any more.
   const Ref<CallbackProcessor> processor = _processor;
   const std::shared_ptr<Mutex> mutex = _mutex;
   const std::shared_ptr<Condition> condition = _condition;
   const Ref<Basalt::Service::Logger> logger = _logger;
   MutexLocker lock(*mutex);
   AssertLocked();
   processor->AssertLocked();
   if (!IsCompleteLocked()) {
      // The timeout is in microseconds, matching NowMicros; zero means wait without limit.
      const int64_t deadline = Basalt::System::GetClock()->NowMicros() + timeout;
      LogInternal(logger.Get(), 7, "MLTW, waiting for completion, active tasks: %1", _activeCount);
      // Wake-ups come without a signal too (clock changes, other waiters): the state decides.
      while (!processor->IsShutDownLocked() && !IsCompleteLocked()) {
         if (timeout == 0) {
            condition->Wait(*mutex);
         } else if (!condition->WaitUntil(*mutex, deadline) && !processor->IsShutDownLocked() && !IsCompleteLocked()) {
            BASALT_THROW(Basalt::TimeoutException, "Operation timed out");
         }
      }
   }
   LogInternal(logger.Get(), 7, "MLTW completed, woken up");
   // False when the wrapper was destroyed during the wait or any task ended in error; the order
   // keeps _failed unread after destruction.
   return !processor->IsShutDownLocked() && !_failed;
}

MultiLocaltaskWrapper::LocalTaskRecord& MultiLocaltaskWrapper::CheckTask(Orrery::MoRef* taskRef)
{
   BASALT_ASSERT(_mutex->IsLocked());
   BASALT_ASSERT(taskRef != 0);
   auto it = _tasks.find(Ref<Orrery::MoRef>(taskRef));
   if (it == _tasks.end()) {
      BASALT_THROW(Basalt::NotFoundException, "Object not found");
   }
   return it->second;
}

// Each getter takes the mutex and reads the record CheckTask finds, throwing NotFoundException for
// unknown references; a running task's result and error can still change.
TaskInfo::State MultiLocaltaskWrapper::GetState(Orrery::MoRef* taskRef)
{
   MutexLocker lock(*_mutex);
   return CheckTask(taskRef).state;
}

void MultiLocaltaskWrapper::GetRawResult(Orrery::MoRef* taskRef, Ref<Orrery::Any>& result)
{
   MutexLocker lock(*_mutex);
   result = CheckTask(taskRef).result;
}

bool MultiLocaltaskWrapper::HasResult(Orrery::MoRef* taskRef)
{
   MutexLocker lock(*_mutex);
   return static_cast<bool>(CheckTask(taskRef).result);
}

void MultiLocaltaskWrapper::GetError(Orrery::MoRef* taskRef, Ref<Orrery::MethodFault>& error)
{
   MutexLocker lock(*_mutex);
   error = CheckTask(taskRef).error;
}

bool MultiLocaltaskWrapper::HasError(Orrery::MoRef* taskRef)
{
   MutexLocker lock(*_mutex);
   return static_cast<bool>(CheckTask(taskRef).error);
}

void MultiLocaltaskWrapper::ThrowError(Orrery::MoRef* taskRef)
{
   MutexLocker lock(*_mutex);
   const Ref<Orrery::MethodFault> error = CheckTask(taskRef).error;
   if (error) {
      // Nothing is thrown when the task has no error.
      error->Throw();
   }
}

void MultiLocaltaskWrapper::ThrowAnyError()
{
   MutexLocker lock(*_mutex);
   // Throws the fault that TaskGroup::LogErrors returns from the records, if it returns one.
   const Ref<Orrery::MethodFault> last = TaskGroup::LogErrors(_logger.Get(), _tasks);
   if (last) {
      last->Throw();
   }
}

} // namespace Dr
