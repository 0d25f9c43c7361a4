#include <cairn/faults.h>

namespace Cairn::Fault {

ORRERY_DEFINE_FAULT(HubFault, Orrery::MethodFault, "cairn.fault.HubFault")
ORRERY_DEFINE_FAULT(InvalidState, HubFault, "cairn.fault.InvalidState")
ORRERY_DEFINE_FAULT(ConcurrentAccess, HubFault, "cairn.fault.ConcurrentAccess")

} // namespace Cairn::Fault
