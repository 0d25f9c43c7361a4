/*
 * Defines the network managed types. Network extends ManagedEntity. DistributedVirtualPortgroup
 * extends Network and carries a PortgroupConfig. DistributedVirtualSwitch lists its portgroups by
 * reference.
 */
#include <cairn/network.h>

namespace Cairn {

using namespace Orrery::Definitions;

// The switch is an optional reference, so a config may exist without one.
ORRERY_DEFINE_DATA(PortgroupConfig, Orrery::DataObject, "cairn.PortgroupConfig", Required<Text>("key"),
                   Required<Text>("name"), Required<int32_t>("numPorts"), Optional<MoRef>("distributedVirtualSwitch"),
                   Required<Text>("type"))

const Type& Network::StaticType()
{
   static const Type& type = Orrery::Type::DefineManaged("cairn.Network", &ManagedEntity::StaticType(),
                                                       {ArrayField<MoRef>("host"), ArrayField<MoRef>("vm")});
   return type;
}

const Type& DistributedVirtualPortgroup::StaticType()
{
   // Deriving from Network gives each portgroup the host and vm lists as well.
   static const Type& type =
      Orrery::Type::DefineManaged("cairn.DistributedVirtualPortgroup", &Network::StaticType(),
                                {Required<Text>("key"), Required<PortgroupConfig>("config")});
   return type;
}

const Type& DistributedVirtualSwitch::StaticType()
{
   static const Type& type = Orrery::Type::DefineManaged("cairn.DistributedVirtualSwitch", &ManagedEntity::StaticType(),
                                                       {Required<Text>("uuid"), ArrayField<MoRef>("portgroup")});
   return type;
}

// Network itself is defined through the portgroup's parent lookup.
static const bool registered = (DistributedVirtualPortgroup::StaticType(), DistributedVirtualSwitch::StaticType(), true);

} // namespace Cairn
