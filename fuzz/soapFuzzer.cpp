// Feeds arbitrary bytes to the SOAP request and response readers, and so to the XML reader that
// builds their values as it reads: they may refuse, never crash.
#include <orrery/faults.h>
#include <orrery/soap.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

const Orrery::Type& FuzzType()
{
   static const Orrery::Type& type = Orrery::Type::DefineManaged("fuzz.Target", nullptr);
   return type;
}

// One method with a parameter of every shape: a primitive, anyType and an array of anyType.
const Orrery::MethodInfo& FuzzMethod()
{
   static const Orrery::MethodInfo& method = Orrery::DefineMethod(
      FuzzType(), "Call",
      {{"count", &Orrery::Boxed<int32_t>::StaticType(), true},
       {"value", &Orrery::Type::Primitive(Orrery::TypeKind::Any), true},
       {"values", &Orrery::Type::ArrayOf(Orrery::Type::Primitive(Orrery::TypeKind::Any)), true}},
      &Orrery::Type::Primitive(Orrery::TypeKind::Any));
   return method;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string_view body(reinterpret_cast<const char*>(data), size);
   const Orrery::MethodInfo& method = FuzzMethod();
   try {
      Orrery::Soap::ParseRequest(body, [&](const Orrery::MoRef&, const std::string&) -> const Orrery::MethodInfo& {
         return method;
      }, Orrery::Soap::RequestValueBudget(size));
   } catch (const Basalt::Throwable&) {
   }
   try {
      Orrery::Soap::ParseResponse(body, method);
   } catch (const Basalt::Throwable&) {
   }
   return 0;
}
