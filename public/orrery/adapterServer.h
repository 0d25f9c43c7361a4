#pragma once
// The process's registry of served managed objects, by identifier.

#include <orrery/managedObject.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace Orrery {

class AdapterServer {
public:
   // Serves object under its identifier; Basalt::AlreadyExistsException when one is taken.
   void RegisterObject(ManagedObject* object);
   // Withdraws object; Basalt::NotFoundException when it is not the one served under its id.
   void UnregisterObject(ManagedObject* object);
   // The object served under moId; false (and result null) when there is none.
   bool LookupObject(const std::string& moId, Basalt::Ref<ManagedObject>& result) const;
   size_t GetObjectCount() const;
   // Moves on with every registration and withdrawal: the set of served objects is unchanged while
   // it stands still.
   uint64_t GetMembershipVersion() const;

private:
   mutable std::mutex _mutex;
   std::map<std::string, Basalt::Ref<ManagedObject>> _objects;
   uint64_t _membershipVersion = 0;
};

AdapterServer* GetAdapterServer();

} // namespace Orrery
