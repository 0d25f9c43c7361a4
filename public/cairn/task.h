#pragma once
// The managed-object interface of Hub-style tasks.

#include <cairn/taskInfo.h>
#include <orrery/dataArray.h>
#include <orrery/localizableMessage.h>
#include <orrery/managedObject.h>
#include <orrery/method.h>
#include <orrery/stubAdapter.h>

namespace Cairn {

class ExtensibleManagedObject : public virtual Orrery::ManagedObject {
public:
   static const Orrery::Type& StaticType();

   virtual void SetCustomValue(const std::string& key, const std::string& value) = 0;
   virtual void GetAvailableField(Basalt::Ref<Orrery::DataArray>& fields) = 0;
   virtual void GetValue(Basalt::Ref<Orrery::DataArray>& values) = 0;
};

// Property "info"; clients cancel through CancelTask.
class Task : public virtual ExtensibleManagedObject {
public:
   static const Orrery::Type& StaticType();
   static const Orrery::MethodInfo& CancelTaskMethod();
   const Orrery::Type& GetType() const override { return StaticType(); }

   virtual void GetInfo(Basalt::Ref<TaskInfo>& info) = 0;
   virtual void Cancel() = 0;
   virtual void UpdateProgress(int percentDone) = 0;
   virtual void SetState(TaskInfo::State state, Orrery::Any* result, Orrery::MethodFault* fault) = 0;
   virtual void UpdateDescription(Orrery::LocalizableMessage* description) = 0;
};

// Client stub of a Hub task: clients watch its "info" through the property collector.
class TaskStub : public Orrery::Stub {
public:
   using Stub::Stub;
   // Faults with InvalidState when the task has ended or cannot be cancelled.
   void Cancel();
};

} // namespace Cairn
