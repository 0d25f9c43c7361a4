/*
 * Defines the base fault type, with an optional faultMessage, and the exception carrying it, whose
 * text is the type name followed by ": message" when one is set.
 */
#include <orrery/methodFault.h>

namespace Orrery {

namespace {

std::string DescribeFault(const MethodFault* fault)
{
   // A null fault still yields a description, so the exception can always be built.
   if (fault == nullptr) {
      return "(null fault)";
   }
   const std::string message = fault->GetFaultMessage();
   return message.empty() ? fault->GetType().GetName() : fault->GetType().GetName() + ": " + message;
}

} // namespace

MethodFault::Exception::Exception(MethodFault* fault, const char* file, int line)
   : Basalt::Throwable(DescribeFault(fault), file, line), _fault(fault)
{}

const Type& MethodFault::StaticType()
{
   static const Type& type = Type::DefineData(
      "orrery.MethodFault", &DataObject::StaticType(), {{"faultMessage", &Boxed<std::string>::StaticType(), true}},
      [] { return Basalt::Ref<DataObject>(new MethodFault); });
   return type;
}

void MethodFault::Throw()
{
   throw Exception(this);
}

} // namespace Orrery
