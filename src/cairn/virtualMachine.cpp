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

static const bool registered = (VirtualMachine::StaticType(), true);

} // namespace Cairn
