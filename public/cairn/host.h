#pragma once
// Hosts and their runtime state.

#include <cairn/inventory.h>

namespace Cairn {

class HostRuntime : public Orrery::DataObject {
   ORRERY_DATA_CLASS(HostRuntime, Orrery::DataObject)
   // "connected", "notResponding", "disconnected".
   static const Orrery::Type& ConnectionStateType();
   // "poweredOn", "poweredOff", "standBy", "unknown".
   static const Orrery::Type& PowerStateType();
   std::string GetConnectionState() const { return Orrery::ReadEnumField(this, "connectionState"); }
   std::string GetPowerState() const { return Orrery::ReadEnumField(this, "powerState"); }
   bool IsInMaintenanceMode() const { return Orrery::ReadField<bool>(this, "inMaintenanceMode"); }
};

// "runtime", "vm", "datastore", "network"; its "parent" is its compute resource.
CAIRN_MANAGED_STUB(HostSystem, ManagedEntity);

} // namespace Cairn
