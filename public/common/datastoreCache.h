#pragma once
// Translates between datastore references and datastore names for one Hub connection, learning
// datastores lazily from the virtual machines it is told about.

#include <common/hubConnection.h>

#include <basalt/lock.h>
#include <basalt/logger.h>
#include <basalt/object.h>
#include <basalt/threadSafety.h>
#include <orrery/moRef.h>

#include <map>
#include <set>
#include <string>

namespace Dr {

// Every operation holds the cache's lock for its whole duration, the Hub calls it makes included,
// so callers on any thread may share one cache. The two maps are inverse to each other: every name
// maps to exactly one datastore.
class DatastoreCache : public Basalt::ObjectImpl {
public:
   DatastoreCache(HubConnection* conn, Basalt::Service::Logger* logger);

   // The virtual machine's datastores are learned when a name is not found otherwise.
   void AddVm(Orrery::MoRef* vm);
   // Datastores already learned from it stay.
   void RemoveVm(Orrery::MoRef* vm);
   // Reads the name from the Hub when it is not cached. A reference that is not a datastore:
   // Basalt::TypeMismatchException; Hub errors pass through; two live datastores with one name:
   // Dr::Fault::InternalError, and the cache keeps what it had.
   std::string GetNameByRef(Orrery::MoRef* datastore);
   // Loads pending virtual machines' datastores, one machine at a time, until the name is known;
   // Basalt::NotFoundException when none has it. A machine whose loading fails stays pending,
   // except one the Hub no longer has, which has nothing left to teach.
   Basalt::Ref<Orrery::MoRef> GetRefByName(const std::string& name);

private:
   using MoRefSet = std::set<Basalt::Ref<Orrery::MoRef>, Orrery::MoRef::Less>;

   void AddVmDatastores(Orrery::MoRef* vm) BASALT_REQUIRES(_mutex);
   std::string GetDatastoreName(Orrery::MoRef* datastore) BASALT_REQUIRES(_mutex);
   // Frees name for datastore: a holder that the Hub now names otherwise moves to its new name.
   void CheckResolveDuplicateName(Orrery::MoRef* datastore, const std::string& name) BASALT_REQUIRES(_mutex);
   void AddDatastore(Orrery::MoRef* datastore, const std::string& name) BASALT_REQUIRES(_mutex);
   void EraseDatastore(Orrery::MoRef* datastore, const std::string& name) BASALT_REQUIRES(_mutex);
   std::string LearnName(Orrery::MoRef* datastore) BASALT_REQUIRES(_mutex);

   const Basalt::Ref<HubConnection> _conn;
   const Basalt::Ref<Basalt::Service::Logger> _logger;
   Basalt::System::Mutex _mutex;
   std::map<std::string, std::string> _nameByRef BASALT_GUARDED_BY(_mutex); // datastore identifier -> name
   std::map<std::string, Basalt::Ref<Orrery::MoRef>> _refByName BASALT_GUARDED_BY(_mutex);
   MoRefSet _pendingVms BASALT_GUARDED_BY(_mutex);
};

} // namespace Dr
