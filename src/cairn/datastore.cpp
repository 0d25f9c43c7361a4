/*
 * Describes the Datastore managed type and the data objects it carries. The type names its parent,
 * ManagedEntity, and has fields for details, overview, mounts per host and a list of vm
 * references. A static at the end defines the type when the program starts.
 */
#include <cairn/datastore.h>

namespace Cairn {

using namespace Orrery::Definitions;

// Each entry names a field and marks it Required or Optional, with its value type.
ORRERY_DEFINE_DATA(DatastoreDetails, Orrery::DataObject, "cairn.DatastoreDetails", Required<Text>("name"),
                   Required<Text>("url"), Required<int64_t>("freeSpace"), Required<int64_t>("maxFileSize"),
                   Optional<Basalt::System::DateTime>("timestamp"))

ORRERY_DEFINE_DATA(DatastoreOverview, Orrery::DataObject, "cairn.DatastoreOverview", Optional<MoRef>("datastore"),
                   Required<Text>("name"), Required<Text>("url"), Required<int64_t>("capacity"),
                   Required<int64_t>("freeSpace"), Optional<int64_t>("uncommitted"), Required<bool>("accessible"),
                   Optional<bool>("multipleHostAccess"), Required<Text>("type"), Optional<Text>("maintenanceMode"))

ORRERY_DEFINE_DATA(MountState, Orrery::DataObject, "cairn.MountState", Optional<Text>("path"),
                   Required<Text>("accessMode"), Optional<bool>("mounted"), Optional<bool>("accessible"))

ORRERY_DEFINE_DATA(DatastoreMount, Orrery::DataObject, "cairn.DatastoreMount", Required<MoRef>("key"),
                   Required<MountState>("mountInfo"))

const Type& Datastore::StaticType()
{
   // The function-local static builds the type once, on the first call; later calls return the
   // same definition.
   static const Type& type = Orrery::Type::DefineManaged(
      "cairn.Datastore", &ManagedEntity::StaticType(),
      {Required<DatastoreDetails>("info"), Required<DatastoreOverview>("summary"),
       ArrayField<DatastoreMount>("host"), ArrayField<MoRef>("vm")});
   return type;
}

// The comma expression forces the type to be defined during static initialization, before main
// runs.
static const bool registered = (Datastore::StaticType(), true);

} // namespace Cairn
