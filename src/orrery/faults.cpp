/*
 * Defines the fault types. Each entry gives a fault's name, the type it derives from, its
 * qualified type name, and any fields it carries, marked optional or required.
 */
#include <orrery/faults.h>

#include <orrery/dataType.h>

namespace Orrery::Fault {

using namespace Definitions;

// Most entries derive from RuntimeFault. InvalidProperty derives from MethodFault directly, and
// MethodNotFound from InvalidRequest.
ORRERY_DEFINE_FAULT(RuntimeFault, MethodFault, "orrery.fault.RuntimeFault")
ORRERY_DEFINE_FAULT(InvalidArgument, RuntimeFault, "orrery.fault.InvalidArgument", Optional<Text>("invalidProperty"))
ORRERY_DEFINE_FAULT(ManagedObjectNotFound, RuntimeFault, "orrery.fault.ManagedObjectNotFound", Required<MoRef>("obj"))
ORRERY_DEFINE_FAULT(NotImplemented, RuntimeFault, "orrery.fault.NotImplemented")
ORRERY_DEFINE_FAULT(NotSupported, RuntimeFault, "orrery.fault.NotSupported")
ORRERY_DEFINE_FAULT(RequestCanceled, RuntimeFault, "orrery.fault.RequestCanceled")
ORRERY_DEFINE_FAULT(SystemError, RuntimeFault, "orrery.fault.SystemError", Optional<Text>("reason"))
ORRERY_DEFINE_FAULT(InvalidProperty, MethodFault, "orrery.fault.InvalidProperty", Optional<Text>("name"))
ORRERY_DEFINE_FAULT(InvalidRequest, RuntimeFault, "orrery.fault.InvalidRequest")
ORRERY_DEFINE_FAULT(MethodNotFound, InvalidRequest, "orrery.fault.MethodNotFound", Optional<Text>("method"))

} // namespace Orrery::Fault
