#pragma once
// Waits on a group of local tasks named by reference, with combined progress and per-task done
// callbacks delivered one at a time on the thread pool.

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
#include <optional>
#include <vector>

namespace Dr {

class SimpleTask;
class SimpleTaskStepProgress;
namespace TaskGroup {
class TaskRefArray;
}

// Tasks are found by identifier among the objects the adapter server serves, so they must have
// been activated. Each task's progress and state are followed through its callbacks; the caller's
// callbacks are queued and run on the thread pool, in order, one at a time, with no lock held, so
// they may call the wrapper. A task that cannot be found ends at once with a not-found error and
// is not waited for. Not copyable: the callbacks and the processor belong to one wrapper.
class MultiLocaltaskWrapper {
public:
   using ProgressFunctor = Basalt::Functor<void(Orrery::MoRef* task, int progress, int totalProgress,
                                                MultiLocaltaskWrapper& wrapper)>;
   using DoneFunctor = Basalt::Functor<void(Orrery::MoRef* task, Cairn::TaskInfo::State state, Orrery::Any* result,
                                            Orrery::MethodFault* error, MultiLocaltaskWrapper& wrapper)>;

   MultiLocaltaskWrapper(Basalt::Service::Logger* logger, const ProgressFunctor& progressFunctor,
                         const DoneFunctor& doneFunctor);
   MultiLocaltaskWrapper(Basalt::Service::Logger* logger, const DoneFunctor& doneFunctor);
   // The group's total progress drives step; step must outlive the wrapper.
   MultiLocaltaskWrapper(Basalt::Service::Logger* logger, SimpleTaskStepProgress& step, const DoneFunctor& doneFunctor);
   MultiLocaltaskWrapper(const MultiLocaltaskWrapper&) = delete;
   MultiLocaltaskWrapper& operator=(const MultiLocaltaskWrapper&) = delete;
   // Drops the queued callbacks unfired, waits for one in progress on another thread (so do not
   // destroy a wrapper while holding a lock that its callbacks take), and wakes every waiter,
   // whose wait then returns false.
   ~MultiLocaltaskWrapper();

   // Basalt::InvalidArgumentException for a reference given twice, Basalt::AlreadyExistsException
   // for one added before; both before anything is added.
   void AddTask(Orrery::MoRef* taskRef);
   void AddTasks(Orrery::DataArray* taskRefs);

   // Waits until every task found has ended and every callback queued so far has run; timeout in
   // microseconds of the process clock, 0 for no limit (Basalt::TimeoutException when it passes).
   // True when no task ended in error.
   bool WaitForCompletion(int64_t timeout);

   // Basalt::NotFoundException for a reference never added.
   Cairn::TaskInfo::State GetState(Orrery::MoRef* taskRef);
   void GetRawResult(Orrery::MoRef* taskRef, Basalt::Ref<Orrery::Any>& result);
   bool HasResult(Orrery::MoRef* taskRef);
   void GetError(Orrery::MoRef* taskRef, Basalt::Ref<Orrery::MethodFault>& error);
   bool HasError(Orrery::MoRef* taskRef);
   // Throws the task's error, if it has one.
   void ThrowError(Orrery::MoRef* taskRef);
   // Logs every task's error and throws the last one in reference order, if any.
   void ThrowAnyError();

   class CallbackProcessor;

private:
   struct LocalTaskRecord {
      bool active;
      int32_t progress;
      Cairn::TaskInfo::State state;
      Basalt::Ref<Orrery::Any> result;
      Basalt::Ref<Orrery::MethodFault> error;
   };
   using TaskMap = std::map<Basalt::Ref<Orrery::MoRef>, LocalTaskRecord, Orrery::MoRef::Less>;

   void Init(Basalt::Service::Logger* logger, const ProgressFunctor& progressFunctor, const DoneFunctor& doneFunctor);

   // The wrapper and its processor share one mutex; each asserts it through its own pointer, which
   // is also how the analysis learns that the other's lock is this one.
   void AssertLocked() const BASALT_ASSERT_CAPABILITY(*_mutex);

   void SanityCheckTasksToAdd(const TaskGroup::TaskRefArray* taskRefs, std::vector<Basalt::Ref<SimpleTask>>& tasks)
      BASALT_REQUIRES(*_mutex);
   void AddTasksInt(const TaskGroup::TaskRefArray* taskRefs, const std::vector<Basalt::Ref<SimpleTask>>& tasks)
      BASALT_REQUIRES(*_mutex);
   // Returns the group's total progress.
   int HandleTaskProgress(SimpleTask* task, int progress) BASALT_REQUIRES(*_mutex);
   // True when the task ended; totalProgress is set when ending moved the task's progress to 100.
   bool HandleTaskState(SimpleTask* task, Cairn::TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* error,
                        std::optional<int>& totalProgress) BASALT_REQUIRES(*_mutex);
   void FinishTask(Orrery::MoRef* taskRef) BASALT_REQUIRES(*_mutex);
   void Complete() BASALT_REQUIRES(*_mutex);
   bool IsCompleteLocked() BASALT_REQUIRES(*_mutex);
   TaskMap::iterator FindRecordLocked(SimpleTask* task) BASALT_REQUIRES(*_mutex);
   LocalTaskRecord& CheckTask(Orrery::MoRef* taskRef) BASALT_REQUIRES(*_mutex);

   Basalt::Ref<Basalt::Service::Logger> _logger;
   TaskMap _tasks BASALT_GUARDED_BY(*_mutex);
   Basalt::Ref<CallbackProcessor> _processor;
   int32_t _activeCount BASALT_GUARDED_BY(*_mutex) = 0;
   int32_t _progressSum BASALT_GUARDED_BY(*_mutex) = 0;
   std::shared_ptr<Basalt::System::Mutex> _mutex;
   std::shared_ptr<Basalt::System::Condition> _condition;
   bool _failed BASALT_GUARDED_BY(*_mutex) = false;
};

} // namespace Dr
