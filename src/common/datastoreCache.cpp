/*
 * Maps datastore references to their Hub names and back, filling both maps lazily from Hub reads.
 * Virtual machines are registered as pending; a lookup by name reads the datastore list of pending
 * machines one at a time until the name appears, while a lookup by reference reads that
 * datastore's name directly. The two maps are kept as exact mirrors: every learned name passes a
 * duplicate check, which can detect that the current holder of the name was renamed on the Hub and
 * move it to its new name. Every public method takes _mutex, and the private helpers assert that
 * it is held, so Hub reads happen under the lock.
 */
#include <common/datastoreCache.h>

#include <common/multiPropertyGetter.h>

#include <basalt/runTimeFailure.h>
#include <cairn/datastore.h>
#include <cairn/virtualMachine.h>
#include <drtypes/faults.h>
#include <orrery/core/propertyCollector.h>
#include <orrery/faults.h>

namespace Dr {

using Basalt::Ref;
using Basalt::Service::LogInternal;
using Basalt::System::MutexLocker;
using Orrery::MoRef;

// The connection must be non-null; the logger may be null as far as this code goes.
DatastoreCache::DatastoreCache(HubConnection* conn, Basalt::Service::Logger* logger) : _conn(conn), _logger(logger)
{
   BASALT_ASSERT(conn != 0);
}

void DatastoreCache::AddVm(MoRef* vm)
{
   MutexLocker lock(_mutex);
   // A machine that is already pending is only logged. One that was already processed and erased
   // is accepted again and will be read again.
   if (!_pendingVms.emplace(vm).second) {
      LogInternal(_logger.Get(), 4, "Virtual machine '%1' already exists in the cache", vm->GetId());
   }
}

void DatastoreCache::RemoveVm(MoRef* vm)
{
   MutexLocker lock(_mutex);
   // Only pending machines can be removed. A machine whose datastores were already read is not
   // found here, and its datastores stay cached.
   if (_pendingVms.erase(Ref<MoRef>(vm)) == 0) {
      LogInternal(_logger.Get(), 4, "Virtual machine '%1' doesn't exist in the cache", vm->GetId());
   }
}

std::string DatastoreCache::GetNameByRef(MoRef* datastore)
{
   MutexLocker lock(_mutex);
   auto found = _nameByRef.find(datastore->GetId());
   if (found != _nameByRef.end()) {
      return found->second;
   }
   LogInternal(_logger.Get(), 7, "Datastore '%1' not found in the cache", datastore->GetId());
   // On a miss, the name is read from the Hub while the lock is held. This can throw when another
   // cached datastore still holds the same name.
   return LearnName(datastore);
}

Ref<MoRef> DatastoreCache::GetRefByName(const std::string& name)
{
   MutexLocker lock(_mutex);
   auto found = _refByName.find(name);
   // Pending machines are consumed only until the name turns up. The rest stay pending for later
   // lookups, so each machine's datastore list is read at most once per registration.
   while (found == _refByName.end() && !_pendingVms.empty()) {
      const Ref<MoRef> vm = *_pendingVms.begin();
      try {
         AddVmDatastores(vm.Get());
      } catch (const Orrery::Fault::ManagedObjectNotFound::Exception& e) {
         // Only a not-found fault naming this very machine drops it. A fault about any other
         // object, or any other exception, propagates and skips the erase below, so the machine
         // stays pending and is retried on the next lookup.
         if (!MoRef::AreEqual(e.GetFault()->GetObj(), vm.Get())) {
            throw;
         }
         LogInternal(_logger.Get(), 4, "Virtual machine '%1' no longer exists; dropped from the cache", vm->GetId());
      }
      _pendingVms.erase(vm);
      found = _refByName.find(name);
   }
   if (found == _refByName.end()) {
      LogInternal(_logger.Get(), 3, "Datastore '%1' not found in the cache", name);
      throw Basalt::NotFoundException("Datastore '" + name + "' not found in the cache");
   }
   return found->second;
}

void DatastoreCache::AddVmDatastores(MoRef* vm)
{
   BASALT_ASSERT(_mutex.IsLocked());
   const Ref<Orrery::Any> value =
      ReadProperty(_conn.Get(), vm, Cairn::VirtualMachine::StaticType(), "datastore", _logger.Get());
   auto* datastores = dynamic_cast<Orrery::DataArray*>(value.Get());
   // A value that is present but is not a list is an internal error.
   if (value && datastores == nullptr) {
      Orrery::ThrowFault<Fault::InternalError>("The datastore list of '" + vm->GetId() + "' is not a list");
   }
   for (auto* datastore : Orrery::Core::ItemsOf<MoRef>(datastores)) {
      // Datastores already known by reference are skipped, so no Hub call is made for them and
      // AddDatastore's uniqueness assertion holds.
      if (_nameByRef.count(datastore->GetId()) == 0) {
         LearnName(datastore);
      }
   }
   LogInternal(_logger.Get(), 7, "Added datastores for virtual machine '%1' to the cache", vm->GetId());
}

std::string DatastoreCache::LearnName(MoRef* datastore)
{
   BASALT_ASSERT(_mutex.IsLocked());
   // The order matters: the name is read first, any conflict on it is settled, and only then are
   // both maps updated.
   const std::string name = GetDatastoreName(datastore);
   CheckResolveDuplicateName(datastore, name);
   AddDatastore(datastore, name);
   return name;
}

std::string DatastoreCache::GetDatastoreName(MoRef* datastore)
{
   BASALT_ASSERT(_mutex.IsLocked());
   const Ref<Orrery::Any> value =
      ReadProperty(_conn.Get(), datastore, Cairn::Datastore::StaticType(), "name", _logger.Get());
   auto* name = dynamic_cast<Orrery::Boxed<std::string>*>(value.Get());
   // A missing, non-string or empty name is an internal error, so the cache never holds an empty
   // name.
   if (name == nullptr || name->GetValue().empty()) {
      Orrery::ThrowFault<Fault::InternalError>("The Hub gave no name for datastore '" + datastore->GetId() + "'");
   }
   return name->GetValue();
}

void DatastoreCache::CheckResolveDuplicateName(MoRef* datastore, const std::string& name)
{
   BASALT_ASSERT(_mutex.IsLocked());
   auto held = _refByName.find(name);
   // Example: B is being learned as "ds1" while A holds "ds1". If A now reads "ds2", it is moved
   // to "ds2" and B gets "ds1". If A still reads "ds1", B is refused.
   if (held == _refByName.end() || held->second->GetId() == datastore->GetId()) {
      return;
   }
   const Ref<MoRef> holder = held->second;
   const std::string current = GetDatastoreName(holder.Get());
   if (current != name) {
      // The holder was renamed on the Hub. Its entries go before its new name is made free, so a
      // chain of renames ends; on failure they come back as they were.
      EraseDatastore(holder.Get(), name);
      try {
         CheckResolveDuplicateName(holder.Get(), current);
      } catch (...) {
         // The holder's old name is free again at this point, because nothing is added under it on
         // the failure path.
         AddDatastore(holder.Get(), name);
         throw;
      }
      AddDatastore(holder.Get(), current);
      // The name is looked up again because the holder has just left it. It is normally free now,
      // unless the recursion moved some other datastore onto it.
      held = _refByName.find(name);
   }
   if (held != _refByName.end()) {
      const std::string text = Basalt::Service::MessageFormatter::ASPrint(
         "Can't add datastore '%1' to the cache because it has the same name as datastore '%3:%4'", name,
         datastore->GetId(), held->second->GetId(), name);
      LogInternal(_logger.Get(), 3, "%1", text);
      Orrery::ThrowFault<Fault::InternalError>(text);
   }
}

void DatastoreCache::AddDatastore(MoRef* datastore, const std::string& name)
{
   BASALT_ASSERT(_mutex.IsLocked());
   // Both maps must gain a new key. Callers guarantee this by checking the reference and clearing
   // the name first.
   const bool newRef = _nameByRef.emplace(datastore->GetId(), name).second;
   BASALT_ASSERT(newRef);
   const bool newName = _refByName.emplace(name, Ref<MoRef>(datastore)).second;
   BASALT_ASSERT(newName);
   LogInternal(_logger.Get(), 7, "Added datastore '%1:%2' to the cache", datastore->GetId(), name);
}

void DatastoreCache::EraseDatastore(MoRef* datastore, const std::string& name)
{
   BASALT_ASSERT(_mutex.IsLocked());
   // Each removal must hit exactly one entry, which keeps the two maps mirrored.
   const bool erasedRef = _nameByRef.erase(datastore->GetId()) == 1;
   BASALT_ASSERT(erasedRef);
   const bool erasedName = _refByName.erase(name) == 1;
   BASALT_ASSERT(erasedName);
}

} // namespace Dr
