/*
 * Holds the information of one Hub-style task as a data object whose fields are addressed by the
 * private Field enum. Each accessor passes its Field index to the DataObject value or object slot.
 * Plain values go through GetValue/SetValue, objects through GetField/SetField. TaskReason is the
 * base for the reason data, with TaskReasonSystem as one kind. FormatArgument lets log lines print
 * a TaskInfo::State by name.
 */
#pragma once
// The information of a Hub-style task.

#include <orrery/dataArray.h>
#include <orrery/dataObject.h>
#include <orrery/methodFault.h>
#include <orrery/moRef.h>

#include <string>

namespace Cairn {

class TaskReason : public Orrery::DataObject {
public:
   TaskReason() : DataObject(StaticType()) {}
   static const Orrery::Type& StaticType();

protected:
   // Subclasses such as TaskReasonSystem pass their own StaticType() here, so the object carries
   // the subclass's type while still being a TaskReason.
   explicit TaskReason(const Orrery::Type& type) : DataObject(type) {}
};

// The task was started by the system itself.
class TaskReasonSystem : public TaskReason {
public:
   TaskReasonSystem() : TaskReason(StaticType()) {}
   static const Orrery::Type& StaticType();
};

class TaskInfo : public Orrery::DataObject {
public:
   // The numbers are given explicitly, from 0 to 3, so a state keeps its value if the enumerators
   // are reordered.
   enum State { queued = 0, running = 1, success = 2, error = 3 };
   static const Orrery::Type& StateType();
   static const std::string& StateName(State state);

   TaskInfo() : DataObject(StaticType()) {}
   static const Orrery::Type& StaticType();

   std::string GetKey() const { return GetValue<std::string>(Key); }
   void SetKey(std::string key) { SetValue(Key, std::move(key)); }
   Orrery::MoRef* GetTask() const { return static_cast<Orrery::MoRef*>(GetField(Task)); }
   void SetTask(Orrery::MoRef* task) { SetField(Task, task); }
   std::string GetDescriptionId() const { return GetValue<std::string>(DescriptionId); }
   void SetDescriptionId(std::string id) { SetValue(DescriptionId, std::move(id)); }
   Orrery::DataArray* GetLocked() const { return static_cast<Orrery::DataArray*>(GetField(Locked)); }
   void SetLocked(Orrery::DataArray* locked) { SetField(Locked, locked); }
   State GetState() const;
   void SetState(State state);
   bool GetCancelled() const { return GetValue<bool>(Cancelled); }
   void SetCancelled(bool cancelled) { SetValue(Cancelled, cancelled); }
   bool GetCancelable() const { return GetValue<bool>(Cancelable); }
   void SetCancelable(bool cancelable) { SetValue(Cancelable, cancelable); }
   Orrery::MethodFault* GetError() const { return static_cast<Orrery::MethodFault*>(GetField(Error)); }
   void SetError(Orrery::MethodFault* fault) { SetField(Error, fault); }
   Orrery::Any* GetResult() const { return GetField(Result); }
   void SetResult(Orrery::Any* result) { SetField(Result, result); }
   // Absent progress reads as -1.
   int32_t GetProgress() const { return GetValue<int32_t>(Progress, -1); }
   void SetProgress(int32_t progress) { SetValue(Progress, progress); }
   TaskReason* GetReason() const { return static_cast<TaskReason*>(GetField(Reason)); }
   void SetReason(TaskReason* reason) { SetField(Reason, reason); }
   Basalt::System::DateTime GetQueueTime() const { return GetValue<Basalt::System::DateTime>(QueueTime); }
   void SetQueueTime(Basalt::System::DateTime time) { SetValue(QueueTime, time); }
   // Absent times are null.
   const Orrery::Any* GetStartTime() const { return GetField(StartTime); }
   // Takes a DateTime but is read back as an Any pointer, so GetStartTime can report an unset time
   // as null.
   void SetStartTime(Basalt::System::DateTime time) { SetValue(StartTime, time); }
   const Orrery::Any* GetCompleteTime() const { return GetField(CompleteTime); }
   void SetCompleteTime(Basalt::System::DateTime time) { SetValue(CompleteTime, time); }

private:
   // Each enumerator is the slot index its accessor uses. It is named StateField because an
   // enumerator called State would clash with the State enum type inside this class.
   enum Field { Key, Task, DescriptionId, Locked, StateField, Cancelled, Cancelable, Error, Result, Progress,
                Reason, QueueTime, StartTime, CompleteTime };
};

// Log lines print a state by its name.
inline std::string FormatArgument(TaskInfo::State state)
{
   return TaskInfo::StateName(state);
}

} // namespace Cairn
