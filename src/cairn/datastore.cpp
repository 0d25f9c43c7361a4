#include <cairn/datastore.h>

namespace Cairn {

using namespace Orrery::Definitions;

ORRERY_DEFINE_DATA(DatastoreInfo, Orrery::DataObject, "cairn.DatastoreInfo", Required<Text>("name"),
                   Required<Text>("url"), Required<int64_t>("freeSpace"), Required<int64_t>("maxFileSize"),
                   Optional<Basalt::System::DateTime>("timestamp"))

ORRERY_DEFINE_DATA(DatastoreSummary, Orrery::DataObject, "cairn.DatastoreSummary", Optional<MoRef>("datastore"),
                   Required<Text>("name"), Required<Text>("url"), Required<int64_t>("capacity"),
                   Required<int64_t>("freeSpace"), Optional<int64_t>("uncommitted"), Required<bool>("accessible"),
                   Optional<bool>("multipleHostAccess"), Required<Text>("type"), Optional<Text>("maintenanceMode"))

ORRERY_DEFINE_DATA(HostMountInfo, Orrery::DataObject, "cairn.HostMountInfo", Optional<Text>("path"),
                   Required<Text>("accessMode"), Optional<bool>("mounted"), Optional<bool>("accessible"))

ORRERY_DEFINE_DATA(DatastoreHostMount, Orrery::DataObject, "cairn.DatastoreHostMount", Required<MoRef>("key"),
                   Required<HostMountInfo>("mountInfo"))

const Type& Datastore::StaticType()
{
   static const Type& type = Orrery::Type::DefineManaged(
      "cairn.Datastore", &ManagedEntity::StaticType(),
      {Required<DatastoreInfo>("info"), Required<DatastoreSummary>("summary"),
       ArrayField<DatastoreHostMount>("host"), ArrayField<MoRef>("vm")});
   return type;
}

static const bool registered = (Datastore::StaticType(), true);

} // namespace Cairn
