/*
 * Keeps the process-wide table of served managed objects, keyed by identifier. Each registration
 * or removal bumps a membership version and is kept in a bounded history, so a reader can learn
 * which identifiers came or went since a version it holds. Each change is also noted on the change
 * signal. Registration can choose whether to wake waiters, while removal uses the signal's
 * default.
 */
#include <orrery/adapterServer.h>

#include <orrery/changeSignal.h>

#include <basalt/exception.h>

namespace Orrery {

void AdapterServer::RegisterObject(ManagedObject* object, bool wakeWaiters)
{
   // A copy, and a reference: a refused object without other references is released on the way
   // out, once the error is made.
   const std::string id = object->_GetRef()->GetId();
   const Basalt::Ref<ManagedObject> held(object);
   // Signalling starts before the object is served: a reader that finds it sees its changes.
   auto* provider = dynamic_cast<PropertyProvider*>(object);
   if (provider != nullptr) {
      provider->_SignalChangesTo(_signal);
   }
   bool taken;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      // emplace leaves an existing entry in place, so a duplicate identifier is refused rather
      // than replaced. The signalling started above is then undone outside the lock.
      taken = !_objects.emplace(id, held).second;
      if (!taken) {
         NoteMembershipChangeLocked(id);
      }
   }
   if (taken) {
      if (provider != nullptr) {
         provider->_StopSignalling(_signal.get());
      }
      throw Basalt::AlreadyExistsException("Managed object already served: " + id);
   }
   _signal->Note(id, wakeWaiters);
}

void AdapterServer::UnregisterObject(ManagedObject* object)
{
   const std::string id = object->_GetRef()->GetId();
   Basalt::Ref<ManagedObject> removed;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _objects.find(id);
      // An entry under the same identifier that holds a different object counts as not served, so
      // one object cannot remove another.
      if (it == _objects.end() || it->second.Get() != object) {
         throw Basalt::NotFoundException("Managed object not served: " + id);
      }
      removed = std::move(it->second);
      _objects.erase(it);
      NoteMembershipChangeLocked(id);
   }
   if (auto* provider = dynamic_cast<PropertyProvider*>(object)) {
      provider->_StopSignalling(_signal.get());
   }
   _signal->Note(id);
}

bool AdapterServer::LookupObject(const std::string& moId, Basalt::Ref<ManagedObject>& result) const
{
   std::lock_guard<std::mutex> lock(_mutex);
   auto it = _objects.find(moId);
   result = it != _objects.end() ? it->second : Basalt::Ref<ManagedObject>();
   return static_cast<bool>(result);
}

size_t AdapterServer::GetObjectCount() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _objects.size();
}

uint64_t AdapterServer::GetMembershipVersion() const
{
   std::lock_guard<std::mutex> lock(_mutex);
   return _membershipVersion;
}

bool AdapterServer::GetMembershipChangesSince(uint64_t version, std::vector<std::string>& ids) const
{
   ids.clear();
   std::lock_guard<std::mutex> lock(_mutex);
   if (version >= _membershipVersion) {
      return true;
   }
   // Returns false when the history no longer reaches back to version + 1. For example, if changes
   // 10 to 73 are kept and the caller holds version 5, it missed changes 6 to 9 and must treat
   // everything as changed.
   if (_membershipChanges.empty() || _membershipChanges.front().first > version + 1) {
      return false;
   }
   // Walks newest first and stops at the first change not after version. An identifier that
   // changed twice appears twice.
   for (auto change = _membershipChanges.rbegin(); change != _membershipChanges.rend() && change->first > version;
        ++change) {
      ids.push_back(change->second);
   }
   return true;
}

void AdapterServer::NoteMembershipChangeLocked(const std::string& id)
{
   _membershipChanges.emplace_back(++_membershipVersion, id);
   if (_membershipChanges.size() > RememberedChanges) {
      _membershipChanges.pop_front();
   }
}

AdapterServer* GetAdapterServer()
{
   static auto* server = new AdapterServer;
   return server;
}

} // namespace Orrery
