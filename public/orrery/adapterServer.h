#pragma once
// The process's registry of served managed objects, by identifier.

#include <orrery/changeSignal.h>
#include <orrery/managedObject.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Orrery {

class AdapterServer {
public:
   // Serves object under its identifier; Basalt::AlreadyExistsException when one is taken. With
   // wakeWaiters false the registration is noted on the change signal without waking anyone.
   void RegisterObject(ManagedObject* object, bool wakeWaiters = true);
   // Withdraws object; Basalt::NotFoundException when it is not the one served under its id.
   void UnregisterObject(ManagedObject* object);
   // The object served under moId; false (and result null) when there is none.
   bool LookupObject(const std::string& moId, Basalt::Ref<ManagedObject>& result) const;
   size_t GetObjectCount() const;
   // Moves on with every registration and withdrawal: the set of served objects is unchanged while
   // it stands still.
   uint64_t GetMembershipVersion() const;
   // The identifiers registered or withdrawn after membership version `version` (one may come more
   // than once); false when more changes came since than the server remembers: then any object may
   // have come or gone.
   bool GetMembershipChangesSince(uint64_t version, std::vector<std::string>& ids) const;
   // Notes every change of the served objects: property assignments, registrations, withdrawals.
   const std::shared_ptr<ChangeSignal>& GetChangeSignal() const { return _signal; }

private:
   // The caller holds _mutex.
   void NoteMembershipChangeLocked(const std::string& id);

   static constexpr size_t RememberedChanges = 1024;

   mutable std::mutex _mutex;
   std::map<std::string, Basalt::Ref<ManagedObject>> _objects;
   uint64_t _membershipVersion = 0;
   std::deque<std::pair<uint64_t, std::string>> _membershipChanges; // the latest, by version
   const std::shared_ptr<ChangeSignal> _signal = std::make_shared<ChangeSignal>();
};

AdapterServer* GetAdapterServer();

} // namespace Orrery
