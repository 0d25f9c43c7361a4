/*
 * Declares the fault types as a hierarchy by name. Most derive from HubFault, which derives from
 * Orrery::MethodFault. The security faults derive from RuntimeFault instead. Derived faults
 * inherit the optional fields of their parents, so InvalidDatastorePath carries datastore and name
 * as well as its own path.
 */
#include <cairn/faults.h>

#include <orrery/dataType.h>

namespace Cairn::Fault {

using namespace Orrery::Definitions;

// The first argument is the fault, the second its parent, the third its wire name, and any further
// arguments are extra fields.
ORRERY_DEFINE_FAULT(HubFault, Orrery::MethodFault, "cairn.fault.HubFault")
ORRERY_DEFINE_FAULT(InvalidState, HubFault, "cairn.fault.InvalidState")
ORRERY_DEFINE_FAULT(ConcurrentAccess, HubFault, "cairn.fault.ConcurrentAccess")
ORRERY_DEFINE_FAULT(InvalidLogin, HubFault, "cairn.fault.InvalidLogin")
ORRERY_DEFINE_FAULT(UnsupportedLocale, HubFault, "cairn.fault.UnsupportedLocale")
ORRERY_DEFINE_FAULT(NotFound, HubFault, "cairn.fault.NotFound")
ORRERY_DEFINE_FAULT(HostLinkFault, HubFault, "cairn.fault.HostLinkFault")
ORRERY_DEFINE_FAULT(InvalidDatastore, HubFault, "cairn.fault.InvalidDatastore", Optional<MoRef>("datastore"),
                    Optional<std::string>("name"))
ORRERY_DEFINE_FAULT(InvalidDatastorePath, InvalidDatastore, "cairn.fault.InvalidDatastorePath",
                    Optional<std::string>("datastorePath"))
ORRERY_DEFINE_FAULT(SecurityError, Orrery::Fault::RuntimeFault, "cairn.fault.SecurityError")
ORRERY_DEFINE_FAULT(NoPermission, SecurityError, "cairn.fault.NoPermission", Optional<MoRef>("object"),
                    Optional<std::string>("privilegeId"))
ORRERY_DEFINE_FAULT(NotAuthenticated, NoPermission, "cairn.fault.NotAuthenticated")

} // namespace Cairn::Fault
