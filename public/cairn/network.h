#pragma once
// Networks: standard networks, distributed switches and their port groups.

#include <cairn/inventory.h>

namespace Cairn {

class PortgroupConfig : public Orrery::DataObject {
   ORRERY_DATA_CLASS(PortgroupConfig, Orrery::DataObject)
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   Orrery::MoRef* GetDistributedVirtualSwitch() const
   {
      return Orrery::FieldAs<Orrery::MoRef>(this, "distributedVirtualSwitch");
   }
};

// "host", "vm".
CAIRN_MANAGED_STUB(Network, ManagedEntity);
// A port group is a network too: "key", "config".
CAIRN_MANAGED_STUB(DistributedVirtualPortgroup, Network);
// "uuid", "portgroup".
CAIRN_MANAGED_STUB(DistributedVirtualSwitch, ManagedEntity);

} // namespace Cairn
