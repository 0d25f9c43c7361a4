#pragma once
// Datastores: information, summary and the hosts that mount them, each under its own path.

#include <cairn/inventory.h>

namespace Cairn {

class DatastoreDetails : public Orrery::DataObject {
   ORRERY_DATA_CLASS(DatastoreDetails, Orrery::DataObject)
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   std::string GetUrl() const { return Orrery::ReadField<std::string>(this, "url"); }
   int64_t GetFreeSpace() const { return Orrery::ReadField<int64_t>(this, "freeSpace"); }
};

class DatastoreOverview : public Orrery::DataObject {
   ORRERY_DATA_CLASS(DatastoreOverview, Orrery::DataObject)
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   std::string GetUrl() const { return Orrery::ReadField<std::string>(this, "url"); }
   int64_t GetCapacity() const { return Orrery::ReadField<int64_t>(this, "capacity"); }
   bool IsAccessible() const { return Orrery::ReadField<bool>(this, "accessible"); }
   bool IsMultipleHostAccess() const { return Orrery::ReadField<bool>(this, "multipleHostAccess"); }
   // "BLOCK", "NFS", ...
   std::string GetDatastoreType() const { return Orrery::ReadField<std::string>(this, "type"); }
};

class MountState : public Orrery::DataObject {
   ORRERY_DATA_CLASS(MountState, Orrery::DataObject)
   // Where the host mounts the datastore; may be unset.
   std::string GetPath() const { return Orrery::ReadField<std::string>(this, "path"); }
   std::string GetAccessMode() const { return Orrery::ReadField<std::string>(this, "accessMode"); }
};

// One host's mount of a datastore.
class DatastoreMount : public Orrery::DataObject {
   ORRERY_DATA_CLASS(DatastoreMount, Orrery::DataObject)
   // The host.
   Orrery::MoRef* GetKey() const { return Orrery::FieldAs<Orrery::MoRef>(this, "key"); }
   MountState* GetMountInfo() const { return Orrery::FieldAs<MountState>(this, "mountInfo"); }
};

// "info", "summary", "host" (its mounts), "vm".
CAIRN_MANAGED_STUB(Datastore, ManagedEntity);

} // namespace Cairn
