#pragma once
// The Hub's faults.

#include <orrery/dataType.h>
#include <orrery/faults.h>

namespace Cairn::Fault {

ORRERY_DECLARE_FAULT(HubFault, Orrery::MethodFault)
ORRERY_END_FAULT;

// The operation is not allowed in the object's current state.
ORRERY_DECLARE_FAULT(InvalidState, HubFault)
ORRERY_END_FAULT;

// An edit was based on a version of the object that has changed since.
ORRERY_DECLARE_FAULT(ConcurrentAccess, HubFault)
ORRERY_END_FAULT;

// The user name or password (or the extension's certificate) was not accepted.
ORRERY_DECLARE_FAULT(InvalidLogin, HubFault)
ORRERY_END_FAULT;

// The locale a session asked for is not one the Hub knows.
ORRERY_DECLARE_FAULT(UnsupportedLocale, HubFault)
ORRERY_END_FAULT;

// A named item (user, extension, key) does not exist.
ORRERY_DECLARE_FAULT(NotFound, HubFault)
ORRERY_END_FAULT;

// The Hub could not reach or talk to a host.
ORRERY_DECLARE_FAULT(HostLinkFault, HubFault)
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(InvalidDatastore, HubFault)
   Orrery::MoRef* GetDatastore() const { return static_cast<Orrery::MoRef*>(GetField("datastore")); }
   void SetDatastore(Orrery::MoRef* datastore) { SetField("datastore", datastore); }
ORRERY_END_FAULT;

// A datastore file name that is not "[datastore] path".
ORRERY_DECLARE_FAULT(InvalidDatastorePath, InvalidDatastore)
   std::string GetDatastorePath() const { return Orrery::ReadField<std::string>(this, "datastorePath"); }
   void SetDatastorePath(std::string path) { Orrery::WriteField(this, "datastorePath", std::move(path)); }
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(SecurityError, Orrery::Fault::RuntimeFault)
ORRERY_END_FAULT;

// The session may not do this to the object.
ORRERY_DECLARE_FAULT(NoPermission, SecurityError)
   Orrery::MoRef* GetObject() const { return static_cast<Orrery::MoRef*>(GetField("object")); }
   void SetObject(Orrery::MoRef* object) { SetField("object", object); }
   std::string GetPrivilegeId() const { return Orrery::ReadField<std::string>(this, "privilegeId"); }
   void SetPrivilegeId(std::string id) { Orrery::WriteField(this, "privilegeId", std::move(id)); }
ORRERY_END_FAULT;

// The call needs a logged-in session and has none.
ORRERY_DECLARE_FAULT(NotAuthenticated, NoPermission)
ORRERY_END_FAULT;

} // namespace Cairn::Fault
