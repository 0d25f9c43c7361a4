/*
 * Defines the inventory hierarchy of managed types. ManagedEntity is the base, with name and
 * parent. Folder, Datacenter, ComputeResource and ResourcePool extend it, and
 * ClusterComputeResource extends ComputeResource. Folder also has the remote RegisterMachine call.
 * Each StaticType builds its type once and asks for its parent's type first, so one registration
 * call also defines every ancestor.
 */
#include <cairn/inventory.h>

#include <cairn/task.h>

namespace Cairn {

using namespace Orrery::Definitions;

const Type& ManagedEntity::StaticType()
{
   // Extends ExtensibleManagedObject, so each type in this file reaches that root through
   // ManagedEntity.
   static const Type& type =
      Type::DefineManaged("cairn.ManagedEntity", &ExtensibleManagedObject::StaticType(),
                        {Required<std::string>("name"), Optional<MoRef>("parent")});
   return type;
}

const Type& Folder::StaticType()
{
   static const Type& type = Type::DefineManaged("cairn.Folder", &ManagedEntity::StaticType(),
                                               {ArrayField<MoRef>("childEntity"), ArrayField<std::string>("childType")});
   return type;
}

const Orrery::MethodInfo& Folder::RegisterMachineMethod()
{
   // path and name are required; pool and host are optional. The call returns a MoRef.
   static const auto& method = Orrery::DefineMethod(
      StaticType(), "RegisterMachine",
      {Param<Text>("path"), Param<Text>("name"), OptionalParam<MoRef>("pool"), OptionalParam<MoRef>("host")},
      &MoRef::StaticType());
   return method;
}

Basalt::Ref<MoRef> Folder::RegisterMachine(const std::string& path, const std::string& name, MoRef* pool, MoRef* host)
{
   // The strings are boxed into values, and pool and host are wrapped as given to fill the two
   // optional parameters in order.
   return Orrery::ResultAs<MoRef>(
      _Call(RegisterMachineMethod(), {Orrery::Box(path), Orrery::Box(name), Basalt::Ref<Orrery::Any>(pool),
                                      Basalt::Ref<Orrery::Any>(host)}));
}

const Type& Datacenter::StaticType()
{
   static const Type& type = Type::DefineManaged(
      "cairn.Datacenter", &ManagedEntity::StaticType(),
      {Required<MoRef>("vmFolder"), Required<MoRef>("hostFolder"), Required<MoRef>("datastoreFolder"),
       Required<MoRef>("networkFolder"), ArrayField<MoRef>("datastore"), ArrayField<MoRef>("network")});
   return type;
}

const Type& ComputeResource::StaticType()
{
   static const Type& type = Type::DefineManaged(
      "cairn.ComputeResource", &ManagedEntity::StaticType(),
      {ArrayField<MoRef>("host"), Optional<MoRef>("resourcePool"), ArrayField<MoRef>("datastore"),
       ArrayField<MoRef>("network"), Optional<MoRef>("environmentBrowser")});
   return type;
}

const Type& ClusterComputeResource::StaticType()
{
   // Adds no fields; it differs from ComputeResource only in type name.
   static const Type& type = Type::DefineManaged("cairn.ClusterComputeResource", &ComputeResource::StaticType(), {});
   return type;
}

const Type& ResourcePool::StaticType()
{
   static const Type& type =
      Type::DefineManaged("cairn.ResourcePool", &ManagedEntity::StaticType(),
                        {Required<MoRef>("owner"), ArrayField<MoRef>("resourcePool"), ArrayField<MoRef>("vm")});
   return type;
}

// ManagedEntity and ComputeResource have no entry here; they are defined through their children's
// parent lookups.
static const bool registered = (Folder::RegisterMachineMethod(), Datacenter::StaticType(), ClusterComputeResource::StaticType(),
                                ResourcePool::StaticType(), true);

} // namespace Cairn
