/*
 * Defines the HostSystem managed type, its runtime data and the two enums that runtime data uses.
 * The type is defined when the program starts.
 */
#include <cairn/host.h>

namespace Cairn {

using namespace Orrery::Definitions;

const Type& HostRuntime::ConnectionStateType()
{
   // Only these three names are valid values for the connectionState field.
   static const Type& type =
      Type::DefineEnum("cairn.HostSystemConnectionState", {"connected", "notResponding", "disconnected"});
   return type;
}

const Type& HostRuntime::PowerStateType()
{
   static const Type& type =
      Type::DefineEnum("cairn.HostSystemPowerState", {"poweredOn", "poweredOff", "standBy", "unknown"});
   return type;
}

// The enum fields point at the two enum types above, so they are defined first.
ORRERY_DEFINE_DATA(HostRuntime, Orrery::DataObject, "cairn.HostRuntime",
                   EnumField("connectionState", ConnectionStateType()), EnumField("powerState", PowerStateType()),
                   Required<bool>("inMaintenanceMode"), Optional<Basalt::System::DateTime>("bootTime"))

const Type& HostSystem::StaticType()
{
   // Inherits ManagedEntity's fields and adds runtime plus reference lists for vm, datastore and
   // network.
   static const Type& type = Orrery::Type::DefineManaged(
      "cairn.HostSystem", &ManagedEntity::StaticType(),
      {Required<HostRuntime>("runtime"), ArrayField<MoRef>("vm"), ArrayField<MoRef>("datastore"),
       ArrayField<MoRef>("network")});
   return type;
}

// Forces the definitions, including the enums through HostRuntime, during static initialization.
static const bool registered = (HostSystem::StaticType(), true);

} // namespace Cairn
