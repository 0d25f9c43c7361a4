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

} // namespace Orrery::Fault
