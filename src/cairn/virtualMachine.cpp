#include <cairn/virtualMachine.h>

namespace Cairn {

using namespace Orrery::Definitions;

ORRERY_DEFINE_DATA(VirtualMachineFileInfo, Orrery::DataObject, "cairn.VirtualMachineFileInfo",
                   Optional<Text>("vmPathName"), Optional<Text>("snapshotDirectory"),
                   Optional<Text>("suspendDirectory"), Optional<Text>("logDirectory"))

ORRERY_DEFINE_DATA(VirtualMachineConfigInfo, Orrery::DataObject, "cairn.VirtualMachineConfigInfo",
                   Required<Text>("name"), Optional<Text>("guestFullName"), Required<Text>("version"),
                   Optional<Text>("uuid"), Optional<Text>("instanceUuid"), Required<bool>("template"),
                   Optional<Text>("guestId"), Required<VirtualMachineFileInfo>("files"),
                   Optional<Text>("annotation"))

const Type& VirtualMachineRuntimeInfo::ConnectionStateType()
{
   static const Type& type = Type::DefineEnum("cairn.VirtualMachineConnectionState",
                                              {"connected", "disconnected", "orphaned", "inaccessible", "invalid"});
   return type;
}

const Type& VirtualMachineRuntimeInfo::PowerStateType()
{
   static const Type& type =
      Type::DefineEnum("cairn.VirtualMachinePowerState", {"poweredOff", "poweredOn", "suspended"});
   return type;
}

ORRERY_DEFINE_DATA(VirtualMachineRuntimeInfo, Orrery::DataObject, "cairn.VirtualMachineRuntimeInfo",
                   Optional<MoRef>("host"), EnumField("connectionState", ConnectionStateType()),
                   EnumField("powerState", PowerStateType()))

const Type& VirtualMachine::StaticType()
{
   static const Type& type = Orrery::Type::DefineManaged(
      "cairn.VirtualMachine", &ManagedEntity::StaticType(),
      {Optional<VirtualMachineConfigInfo>("config"), Required<VirtualMachineRuntimeInfo>("runtime"),
       Optional<MoRef>("resourcePool"), ArrayField<MoRef>("datastore"), ArrayField<MoRef>("network"),
       Optional<MoRef>("environmentBrowser")});
   return type;
}

static const bool registered = (VirtualMachine::StaticType(), true);

} // namespace Cairn
