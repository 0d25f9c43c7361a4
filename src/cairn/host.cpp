#include <cairn/host.h>

namespace Cairn {

using namespace Orrery::Definitions;

const Type& HostRuntimeInfo::ConnectionStateType()
{
   static const Type& type =
      Type::DefineEnum("cairn.HostSystemConnectionState", {"connected", "notResponding", "disconnected"});
   return type;
}

const Type& HostRuntimeInfo::PowerStateType()
{
   static const Type& type =
      Type::DefineEnum("cairn.HostSystemPowerState", {"poweredOn", "poweredOff", "standBy", "unknown"});
   return type;
}

ORRERY_DEFINE_DATA(HostRuntimeInfo, Orrery::DataObject, "cairn.HostRuntimeInfo",
                   EnumField("connectionState", ConnectionStateType()), EnumField("powerState", PowerStateType()),
                   Required<bool>("inMaintenanceMode"), Optional<Basalt::System::DateTime>("bootTime"))

const Type& HostSystem::StaticType()
{
   static const Type& type = Orrery::Type::DefineManaged(
      "cairn.HostSystem", &ManagedEntity::StaticType(),
      {Required<HostRuntimeInfo>("runtime"), ArrayField<MoRef>("vm"), ArrayField<MoRef>("datastore"),
       ArrayField<MoRef>("network")});
   return type;
}

static const bool registered = (HostSystem::StaticType(), true);

} // namespace Cairn
