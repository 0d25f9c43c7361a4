#pragma once
// The model's own faults.

#include <orrery/methodFault.h>
#include <orrery/moRef.h>

namespace Orrery::Fault {

ORRERY_DECLARE_FAULT(RuntimeFault, MethodFault)
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(InvalidArgument, RuntimeFault)
   std::string GetInvalidProperty() const { return GetValue<std::string>(1); }
   void SetInvalidProperty(std::string name) { SetValue(1, std::move(name)); }
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(ManagedObjectNotFound, RuntimeFault)
   MoRef* GetObj() const { return static_cast<MoRef*>(GetField(1)); }
   void SetObj(MoRef* obj) { SetField(1, obj); }
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(NotImplemented, RuntimeFault)
ORRERY_END_FAULT;

// What was asked for is understood but not supported here, such as a peer's API version.
ORRERY_DECLARE_FAULT(NotSupported, RuntimeFault)
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(RequestCanceled, RuntimeFault)
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(SystemError, RuntimeFault)
   std::string GetReason() const { return GetValue<std::string>(1); }
   void SetReason(std::string reason) { SetValue(1, std::move(reason)); }
ORRERY_END_FAULT;

ORRERY_DECLARE_FAULT(InvalidProperty, MethodFault)
   std::string GetName() const { return GetValue<std::string>(1); }
   void SetName(std::string name) { SetValue(1, std::move(name)); }
ORRERY_END_FAULT;

// A request that could not be read: not SOAP, or not matching the types it names.
ORRERY_DECLARE_FAULT(InvalidRequest, RuntimeFault)
ORRERY_END_FAULT;

// The called object's type has no method of the name called.
ORRERY_DECLARE_FAULT(MethodNotFound, InvalidRequest)
   std::string GetMethod() const { return GetValue<std::string>(1); }
   void SetMethod(std::string method) { SetValue(1, std::move(method)); }
ORRERY_END_FAULT;

} // namespace Orrery::Fault
