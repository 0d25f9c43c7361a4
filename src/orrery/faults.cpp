#include <orrery/faults.h>

namespace Orrery::Fault {

namespace {
const FieldInfo StringField(const char* name)
{
   return {name, &Boxed<std::string>::StaticType(), true};
}
} // namespace

ORRERY_DEFINE_FAULT(RuntimeFault, MethodFault, "orrery.fault.RuntimeFault")
ORRERY_DEFINE_FAULT(InvalidArgument, RuntimeFault, "orrery.fault.InvalidArgument", StringField("invalidProperty"))
ORRERY_DEFINE_FAULT(ManagedObjectNotFound, RuntimeFault, "orrery.fault.ManagedObjectNotFound",
                    {"obj", &MoRef::StaticType(), false})
ORRERY_DEFINE_FAULT(NotImplemented, RuntimeFault, "orrery.fault.NotImplemented")
ORRERY_DEFINE_FAULT(NotSupported, RuntimeFault, "orrery.fault.NotSupported")
ORRERY_DEFINE_FAULT(RequestCanceled, RuntimeFault, "orrery.fault.RequestCanceled")
ORRERY_DEFINE_FAULT(SystemError, RuntimeFault, "orrery.fault.SystemError", StringField("reason"))
ORRERY_DEFINE_FAULT(InvalidProperty, MethodFault, "orrery.fault.InvalidProperty", StringField("name"))
ORRERY_DEFINE_FAULT(InvalidRequest, RuntimeFault, "orrery.fault.InvalidRequest")
ORRERY_DEFINE_FAULT(MethodNotFound, InvalidRequest, "orrery.fault.MethodNotFound", StringField("method"))

} // namespace Orrery::Fault
