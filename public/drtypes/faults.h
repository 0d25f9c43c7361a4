#pragma once
// The DR server's own faults.

#include <orrery/methodFault.h>

namespace Dr::Fault {

// An unexpected failure inside the server; the fault message carries its description.
ORRERY_DECLARE_FAULT(InternalError, Orrery::MethodFault)
ORRERY_END_FAULT;

} // namespace Dr::Fault
