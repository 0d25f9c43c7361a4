#include <orrery/adapterServer.h>

#include <orrery/changeSignal.h>

#include <basalt/exception.h>

namespace Orrery {

void AdapterServer::RegisterObject(ManagedObject* object)
{
   // A copy: when the object is refused, the map's reference to it is dropped before the error is
   // made, and that may have been the object's last one.
   const std::string id = object->_GetRef()->GetId();
   bool watched;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      if (!_objects.emplace(id, Basalt::Ref<ManagedObject>(object)).second) {
         throw Basalt::AlreadyExistsException("Managed object already served: " + id);
      }
      watched = NoteMembershipChange(id);
   }
   if (watched) {
      ChangeSignal::Raise();
   }
}

void AdapterServer::UnregisterObject(ManagedObject* object)
{
   const std::string& id = object->_GetRef()->GetId();
   Basalt::Ref<ManagedObject> removed;
   bool watched;
   {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _objects.find(id);
      if (it == _objects.end() || it->second.Get() != object) {
         throw Basalt::NotFoundException("Managed object not served: " + id);
      }
      removed = std::move(it->second);
      _objects.erase(it);
      watched = NoteMembershipChange(id);
   }
   if (watched) {
      ChangeSignal::Raise();
   }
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
   if (_membershipChanges.empty() || _membershipChanges.front().first > version + 1) {
      return false;
   }
   for (auto change = _membershipChanges.rbegin(); change != _membershipChanges.rend() && change->first > version;
        ++change) {
      ids.push_back(change->second);
   }
   return true;
}

bool AdapterServer::NoteMembershipChange(const std::string& id)
{
   _membershipChanges.emplace_back(++_membershipVersion, id);
   if (_membershipChanges.size() > RememberedChanges) {
      _membershipChanges.pop_front();
   }
   // Read under the lock of the change: a watcher that starts looking later sees the change.
   return ChangeSignal::IsWatched();
}

AdapterServer* GetAdapterServer()
{
   static auto* server = new AdapterServer;
   return server;
}

} // namespace Orrery
