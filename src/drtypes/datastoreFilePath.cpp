/*
 * Defines the data type for a file path on a datastore, with both the datastore reference and the
 * path required.
 */
#include <drtypes/datastoreFilePath.h>

namespace Dr {

ORRERY_DEFINE_DATA(DatastoreFilePath, Orrery::DataObject, "dr.DatastoreFilePath",
                   Orrery::Required<Orrery::MoRef>("datastore"), Orrery::Required<std::string>("path"))

DatastoreFilePath::DatastoreFilePath(Orrery::MoRef* datastore, std::string path) : DatastoreFilePath()
{
   SetDatastore(datastore);
   SetPath(std::move(path));
}

} // namespace Dr
