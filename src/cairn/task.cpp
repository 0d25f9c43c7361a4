#include <cairn/task.h>

namespace Cairn {

const Orrery::Type& ExtensibleManagedObject::StaticType()
{
   static const Orrery::Type& type = Orrery::Type::DefineManaged("cairn.ExtensibleManagedObject", nullptr);
   return type;
}

const Orrery::Type& Task::StaticType()
{
   static const Orrery::Type& type = Orrery::Type::DefineManaged("cairn.Task", &ExtensibleManagedObject::StaticType());
   return type;
}

static const bool registered = (Task::StaticType(), true);

} // namespace Cairn
