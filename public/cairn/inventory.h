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
class Folder : public ManagedEntity {
public:
   using ManagedEntity::ManagedEntity;
   static const Orrery::Type& StaticType();
   static const Orrery::MethodInfo& RegisterMachineMethod();

   // Starts a Hub task that adds the virtual machine whose configuration file is path
   // ("[datastore] folder/name.cfg") to this folder as name, in pool on host when they are given;
   // the task's result is the new machine's reference.
   Basalt::Ref<Orrery::MoRef> RegisterMachine(const std::string& path, const std::string& name,
                                              Orrery::MoRef* pool = nullptr, Orrery::MoRef* host = nullptr);
};
// "vmFolder", "hostFolder", "datastoreFolder", "networkFolder", "datastore", "network".
CAIRN_MANAGED_STUB(Datacenter, ManagedEntity);
// "host", "resourcePool", "datastore", "network", "environmentBrowser".
CAIRN_MANAGED_STUB(ComputeResource, ManagedEntity);
CAIRN_MANAGED_STUB(ClusterComputeResource, ComputeResource);
// "owner" (the compute resource), "resourcePool", "vm".
CAIRN_MANAGED_STUB(ResourcePool, ManagedEntity);

} // namespace Cairn
