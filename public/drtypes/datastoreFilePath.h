#pragma once
// A file on a datastore named by the datastore's reference and the path inside it.

#include <orrery/dataType.h>

namespace Dr {

class DatastoreFilePath : public Orrery::DataObject {
   ORRERY_DATA_CLASS(DatastoreFilePath, Orrery::DataObject)
   DatastoreFilePath(Orrery::MoRef* datastore, std::string path);
   Orrery::MoRef* GetDatastore() const { return Orrery::FieldAs<Orrery::MoRef>(this, "datastore"); }
   void SetDatastore(Orrery::MoRef* datastore) { SetField("datastore", datastore); }
   std::string GetPath() const { return Orrery::ReadField<std::string>(this, "path"); }
   void SetPath(std::string path) { Orrery::WriteField(this, "path", std::move(path)); }
};

} // namespace Dr
