/*
 * Registers the fault types of the Dr API under their wire names, each derived from MethodFault
 * either directly or through another fault defined here, together with the optional fields each
 * fault may carry.
 */
#include <drtypes/faults.h>

namespace Dr::Fault {

using Orrery::MethodFault;
using namespace Orrery::Definitions;

// The second argument is the base type. ConnectionRefusedFault, HostUnreachableFault,
// DnsLookupFault and SSLTimeoutFault are therefore also ConnectionError and share its optional
// host field. IncompatibleHubFault and IncompatibleDrFault share name, version and requiredVersion
// from IncompatibleVersionFault. The other faults derive from MethodFault directly.
ORRERY_DEFINE_FAULT(InternalError, MethodFault, "dr.fault.InternalError")
ORRERY_DEFINE_FAULT(ConnectionError, MethodFault, "dr.fault.ConnectionError", Optional<Text>("host"))
ORRERY_DEFINE_FAULT(ConnectionRefusedFault, ConnectionError, "dr.fault.ConnectionRefusedFault")
ORRERY_DEFINE_FAULT(HostUnreachableFault, ConnectionError, "dr.fault.HostUnreachableFault")
ORRERY_DEFINE_FAULT(DnsLookupFault, ConnectionError, "dr.fault.DnsLookupFault")
ORRERY_DEFINE_FAULT(SSLTimeoutFault, ConnectionError, "dr.fault.SSLTimeoutFault")
ORRERY_DEFINE_FAULT(ConnectionDownFault, MethodFault, "dr.fault.ConnectionDownFault")
ORRERY_DEFINE_FAULT(NotHttpServerOrProxyPortFault, MethodFault, "dr.fault.NotHttpServerOrProxyPortFault",
                    Optional<Text>("host"), Optional<Text>("name"))
ORRERY_DEFINE_FAULT(RedirectFault, MethodFault, "dr.fault.RedirectFault")
ORRERY_DEFINE_FAULT(TunnelNotFoundFault, MethodFault, "dr.fault.TunnelNotFoundFault", Optional<Text>("target"))
ORRERY_DEFINE_FAULT(UnexpectedResponseCodeFault, MethodFault, "dr.fault.UnexpectedResponseCodeFault",
                    Optional<Text>("host"), Optional<int32_t>("port"), Optional<int32_t>("code"))
ORRERY_DEFINE_FAULT(WrongServerType, MethodFault, "dr.fault.WrongServerType", Optional<Text>("reason"))
ORRERY_DEFINE_FAULT(IncompatibleVersionFault, MethodFault, "dr.fault.IncompatibleVersionFault",
                    Optional<Text>("name"), Optional<Text>("version"), Optional<Text>("requiredVersion"))
ORRERY_DEFINE_FAULT(IncompatibleHubFault, IncompatibleVersionFault, "dr.fault.IncompatibleHubFault")
ORRERY_DEFINE_FAULT(IncompatibleDrFault, IncompatibleVersionFault, "dr.fault.IncompatibleDrFault")
ORRERY_DEFINE_FAULT(InvalidLogin, MethodFault, "dr.fault.InvalidLogin")
ORRERY_DEFINE_FAULT(NotAuthenticated, MethodFault, "dr.fault.NotAuthenticated")
ORRERY_DEFINE_FAULT(StoreCryptoError, MethodFault, "dr.fault.StoreCryptoError")
ORRERY_DEFINE_FAULT(StoreAccessError, MethodFault, "dr.fault.StoreAccessError")
ORRERY_DEFINE_FAULT(StoreUnknownError, MethodFault, "dr.fault.StoreUnknownError")

} // namespace Dr::Fault
