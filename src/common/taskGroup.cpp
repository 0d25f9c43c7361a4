/*
 * Builds the one-element task array and the not-found fault that the task-group wrappers share.
 */
#include "taskGroup.h"

namespace Dr::TaskGroup {

Basalt::Ref<Orrery::DataArray> SingleTaskArray(Orrery::MoRef* task)
{
   Basalt::Ref<Orrery::DataArray> tasks(new Orrery::DataArray(Orrery::MoRef::StaticType()));
   tasks->Append(task);
   return tasks;
}

Basalt::Ref<Orrery::MethodFault> NewNotFoundFault(Orrery::MoRef* task)
{
   Basalt::Ref<Orrery::Fault::ManagedObjectNotFound> fault(new Orrery::Fault::ManagedObjectNotFound);
   fault->SetObj(task);
   // The fault is handed back through its MethodFault base, holding the same object.
   return Basalt::Ref<Orrery::MethodFault>(fault.Get());
}

} // namespace Dr::TaskGroup
