#pragma once
// The Hub's faults.

#include <orrery/methodFault.h>

namespace Cairn::Fault {

ORRERY_DECLARE_FAULT(HubFault, Orrery::MethodFault)
ORRERY_END_FAULT;

// The operation is not allowed in the object's current state.
ORRERY_DECLARE_FAULT(InvalidState, HubFault)
ORRERY_END_FAULT;

// An edit was based on a version of the object that has changed since.
ORRERY_DECLARE_FAULT(ConcurrentAccess, HubFault)
ORRERY_END_FAULT;

} // namespace Cairn::Fault
