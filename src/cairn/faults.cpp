#include <cairn/faults.h>

namespace Cairn::Fault {

ORRERY_DEFINE_FAULT(HubFault, Orrery::MethodFault, "cairn.fault.HubFault")
ORRERY_DEFINE_FAULT(InvalidState, HubFault, "cairn.fault.InvalidState")

} // namespace Cairn::Fault
