/*
 * Declares the remote schema for a virtual machine: file and configuration records, a runtime
 * record with connection and power-state enums, and a managed type derived from the entity base
 * type. Its three remote methods are defined through one helper that fixes the result type to a
 * managed-object reference, and each definition is cached in a function-local static. The wrappers
 * pass arguments to _Call in declared order and convert the reply. A namespace-scope static
 * registers the methods at load time.
 */
#include <cairn/virtualMachine.h>

namespace Cairn {

using namespace Orrery::Definitions;

ORRERY_DEFINE_DATA(MachineFiles, Orrery::DataObject, "cairn.MachineFiles",
                   Optional<Text>("vmPathName"), Optional<Text>("snapshotDirectory"),
                   Optional<Text>("suspendDirectory"), Optional<Text>("logDirectory"))

ORRERY_DEFINE_DATA(MachineConfig, Orrery::DataObject, "cairn.MachineConfig",
                   Required<Text>("name"), Optional<Text>("guestFullName"), Required<Text>("version"),
                   Optional<Text>("uuid"), Optional<Text>("instanceUuid"), Required<bool>("template"),
                   Optional<Text>("guestId"), Required<MachineFiles>("files"),
                   Optional<Text>("annotation"))

const Type& MachineRuntime::ConnectionStateType()
{
   // Enum values map to positions in this list, so their order fixes the numeric values.
   static const Type& type = Type::DefineEnum("cairn.VirtualMachineConnectionState",
                                              {"connected", "disconnected", "orphaned", "inaccessible", "invalid"});
   return type;
}

const Type& MachineRuntime::PowerStateType()
{
   static const Type& type =
      Type::DefineEnum("cairn.VirtualMachinePowerState", {"poweredOff", "poweredOn", "suspended"});
   return type;
}

// The runtime record's enum fields take their types from the two accessors above, so those enum
// types are built when the record is defined.
ORRERY_DEFINE_DATA(MachineRuntime, Orrery::DataObject, "cairn.MachineRuntime",
                   Optional<MoRef>("host"), EnumField("connectionState", ConnectionStateType()),
                   EnumField("powerState", PowerStateType()))

const Type& VirtualMachine::StaticType()
{
   static const Type& type = Orrery::Type::DefineManaged(
      "cairn.VirtualMachine", &ManagedEntity::StaticType(),
      {Optional<MachineConfig>("config"), Required<MachineRuntime>("runtime"),
       Optional<MoRef>("resourcePool"), ArrayField<MoRef>("datastore"), ArrayField<MoRef>("network"),
       Optional<MoRef>("environmentBrowser")});
   return type;
}

namespace {

// Every method defined here returns a MoRef, and the parameter list defaults to empty for the two
// power methods.
const Orrery::MethodInfo& DefineTaskMethod(const char* name, std::vector<Orrery::ParamInfo> params = {})
{
   return Orrery::DefineMethod(VirtualMachine::StaticType(), name, std::move(params), &MoRef::StaticType());
}

} // namespace

const Orrery::MethodInfo& VirtualMachine::PowerOnMethod()
{
   static const auto& method = DefineTaskMethod("PowerOnMachine");
   return method;
}

const Orrery::MethodInfo& VirtualMachine::PowerOffMethod()
{
   static const auto& method = DefineTaskMethod("PowerOffMachine");
   return method;
}

const Orrery::MethodInfo& VirtualMachine::RelocateMethod()
{
   // Both relocation targets are optional parameters, declared host first and datastore second.
   static const auto& method =
      DefineTaskMethod("RelocateMachine", {OptionalParam<MoRef>("host"), OptionalParam<MoRef>("datastore")});
   return method;
}

Basalt::Ref<MoRef> VirtualMachine::PowerOn()
{
   return Orrery::ResultAs<MoRef>(_Call(PowerOnMethod()));
}

Basalt::Ref<MoRef> VirtualMachine::PowerOff()
{
   return Orrery::ResultAs<MoRef>(_Call(PowerOffMethod()));
}

Basalt::Ref<MoRef> VirtualMachine::Relocate(MoRef* host, MoRef* datastore)
{
   // The raw pointers are wrapped as Any references in the same host-then-datastore order the
   // parameters were declared.
   return Orrery::ResultAs<MoRef>(
      _Call(RelocateMethod(), {Basalt::Ref<Orrery::Any>(host), Basalt::Ref<Orrery::Any>(datastore)}));
}

// Defines all three methods during static initialization; the bool is never read.
static const bool registered =
   (VirtualMachine::PowerOnMethod(), VirtualMachine::PowerOffMethod(), VirtualMachine::RelocateMethod(), true);

} // namespace Cairn
