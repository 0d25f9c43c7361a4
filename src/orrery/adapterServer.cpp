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
      ++_membershipVersion;
      watched = ChangeSignal::IsWatched();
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
      ++_membershipVersion;
      watched = ChangeSignal::IsWatched();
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

AdapterServer* GetAdapterServer()
{
   static auto* server = new AdapterServer;
   return server;
}

} // namespace Orrery
