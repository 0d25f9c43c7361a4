/*
 * Declares the managed task type, derived from an empty extensible base type, with a required info
 * property and a CancelTask method that takes no parameters and returns nothing. TaskStub::Cancel
 * invokes that method, and a namespace-scope static registers it at load time.
 */
#include <cairn/task.h>

#include <orrery/dataType.h>

namespace Cairn {

const Orrery::Type& ExtensibleManagedObject::StaticType()
{
   static const Orrery::Type& type = Orrery::Type::DefineManaged("cairn.ExtensibleManagedObject", nullptr, {});
   return type;
}

const Orrery::Type& Task::StaticType()
{
   // The base type is passed as the parent, so the task type inherits whatever that base type
   // defines.
   static const Orrery::Type& type = Orrery::Type::DefineManaged("cairn.Task", &ExtensibleManagedObject::StaticType(),
                                                               {Orrery::Required<TaskInfo>("info")});
   return type;
}

const Orrery::MethodInfo& Task::CancelTaskMethod()
{
   static const auto& method = Orrery::DefineMethod(StaticType(), "CancelTask", {}, nullptr);
   return method;
}

void TaskStub::Cancel()
{
   _Call(Task::CancelTaskMethod());
}

static const bool registered = (Task::CancelTaskMethod(), true);

} // namespace Cairn
