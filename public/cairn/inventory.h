#pragma once
// The Hub's inventory tree: folders, datacenters, compute resources, clusters and resource pools.
// Clients read their properties through the property collector; the classes are typed stubs.

#include <orrery/dataType.h>
#include <orrery/stubAdapter.h>

namespace Cairn {

// Declares the managed type of a stub class that only names a Hub object.
#define CAIRN_MANAGED_STUB(Name, Base)                                                        \
   class Name : public Base {                                                                 \
   public:                                                                                    \
      using Base::Base;                                                                       \
      static const ::Orrery::Type& StaticType();                                              \
   }

// Every inventory object: properties "name" and "parent".
class ManagedEntity : public Orrery::Stub {
public:
   using Stub::Stub;
   static const Orrery::Type& StaticType();
};
// "childEntity", "childType".
CAIRN_MANAGED_STUB(Folder, ManagedEntity);
// "vmFolder", "hostFolder", "datastoreFolder", "networkFolder", "datastore", "network".
CAIRN_MANAGED_STUB(Datacenter, ManagedEntity);
// "host", "resourcePool", "datastore", "network", "environmentBrowser".
CAIRN_MANAGED_STUB(ComputeResource, ManagedEntity);
CAIRN_MANAGED_STUB(ClusterComputeResource, ComputeResource);
// "owner" (the compute resource), "resourcePool", "vm".
CAIRN_MANAGED_STUB(ResourcePool, ManagedEntity);

} // namespace Cairn
