#include <drtypes/faults.h>

namespace Dr::Fault {

ORRERY_DEFINE_FAULT(InternalError, Orrery::MethodFault, "dr.fault.InternalError")

} // namespace Dr::Fault
