#pragma once
// Datastores: information, summary and the hosts that mount them, each under its own path.

#include <cairn/inventory.h>

namespace Cairn {

class DatastoreInfo : public Orrery::DataObject {
   ORRERY_DATA_CLASS(DatastoreInfo, Orrery::DataObject)
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   std::string GetUrl() const { return Orrery::ReadField<std::string>(this, "url"); }
   int64_t GetFreeSpace() const { return Orrery::ReadField<int64_t>(this, "freeSpace"); }
};

class DatastoreSummary : public Orrery::DataObject {
   ORRERY_DATA_CLASS(DatastoreSummary, Orrery::DataObject)
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   std::string GetUrl() const { return Orrery::ReadField<std::string>(this, "url"); }
   int64_t GetCapacity() const { return Orrery::ReadField<int64_t>(this, "capacity"); }
   bool IsAccessible() const { return Orrery::ReadField<bool>(this, "accessible"); }
   bool IsMultipleHostAccess() const { return Orrery::ReadField<bool>(this, "multipleHostAccess"); }
   // "VMFS", "NFS", ...
   std::string GetDatastoreType() const { return Orrery::ReadField<std::string>(this, "type"); }
};

class HostMountInfo : public Orrery::DataObject {
   ORRERY_DATA_CLASS(HostMountInfo, Orrery::DataObject)
   // Where the host mounts the datastore; may be unset.
   std::string GetPath() const { return Orrery::ReadField<std::string>(this, "path"); }
   std::string GetAccessMode() const { return Orrery::ReadField<std::string>(this, "accessMode"); }
};

// One host's mount of a datastore.
class DatastoreHostMount : public Orrery::DataObject {
   ORRERY_DATA_CLASS(DatastoreHostMount, Orrery::DataObject)
   // The host.
   Orrery::MoRef* GetKey() const { return Orrery::FieldAs<Orrery::MoRef>(this, "key"); }
   HostMountInfo* GetMountInfo() const { return Orrery::FieldAs<HostMountInfo>(this, "mountInfo"); }
};

// "info", "summary", "host" (its mounts), "vm".
CAIRN_MANAGED_STUB(Datastore, ManagedEntity);

} // namespace Cairn
