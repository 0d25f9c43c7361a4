#pragma once
// What the wrappers that wait on groups of tasks (Hub tasks, local tasks) share: reading the
// caller's array of references, the group's total progress, the not-found error of a task that is
// not there, a step progress driven by the total, and the getters over the task records.

#include <common/formatterProxy.h>
#include <common/sessionPreservingFunctor.h>
#include <common/simpleTaskStepProgress.h>

#include <basalt/exception.h>
#include <basalt/lock.h>
#include <basalt/logger.h>
#include <cairn/taskInfo.h>
#include <orrery/dataArray.h>
#include <orrery/faults.h>
#include <orrery/methodFault.h>
#include <orrery/moRef.h>

#include <cstddef>
#include <cstdint>

namespace Dr::TaskGroup {

// The references of an array read by index; an element that is not a reference reads as null.
class TaskRefArray {
public:
   explicit TaskRefArray(Orrery::DataArray* array) : _array(array) {}
   int GetLength() const { return static_cast<int>(_array->GetLength()); }
   Orrery::MoRef* GetAt(int i) const { return dynamic_cast<Orrery::MoRef*>(_array->GetItem(i)); }

private:
   Orrery::DataArray* const _array;
};

// A one-element array holding task.
Basalt::Ref<Orrery::DataArray> SingleTaskArray(Orrery::MoRef* task);

inline bool IsFinal(Cairn::TaskInfo::State state)
{
   return state != Cairn::TaskInfo::queued && state != Cairn::TaskInfo::running;
}

// Every task weighs the same: the sum of their progress over their number, truncated. Tasks added
// later lower the total, because the divisor grows.
inline int TotalProgress(int32_t progressSum, size_t taskCount)
{
   return static_cast<int>(static_cast<unsigned>(progressSum) / taskCount);
}

Basalt::Ref<Orrery::MethodFault> NewNotFoundFault(Orrery::MoRef* task);

// Feeds a group's total progress into a step of the caller's task.
class StepProgressAdapter : public Basalt::ObjectImpl {
public:
   explicit StepProgressAdapter(SimpleTaskStepProgress& step) : _step(step) {}
   void Report(int totalProgress) { _step.UpdateProgressPercent(totalProgress); }

private:
   SimpleTaskStepProgress& _step;
};

// A progress functor of Wrapper that drives step, under the session of the thread making it.
template <typename Wrapper>
typename Wrapper::ProgressFunctor StepProgressFunctor(SimpleTaskStepProgress& step)
{
   Basalt::Ref<StepProgressAdapter> adapter(new StepProgressAdapter(step));
   return PreserveSession(typename Wrapper::ProgressFunctor(
      [adapter](Orrery::MoRef*, int, int totalProgress, Wrapper&) { adapter->Report(totalProgress); }));
}

// Logs every record's error at level 5 and returns the last one in map order (null when none).
template <typename TaskMap>
Basalt::Ref<Orrery::MethodFault> LogErrors(Basalt::Service::Logger* logger, const TaskMap& tasks)
{
   Basalt::Ref<Orrery::MethodFault> last;
   for (const auto& [task, record] : tasks) {
      if (record.error) {
         Basalt::Service::LogInternal(logger, 5, "Task %1 failed\n%2", task->GetId(),
                                      OrreryFormatterProxy(record.error.Get()));
         last = record.error;
      }
   }
   return last;
}

} // namespace Dr::TaskGroup
