/*
 * Declares the remote schema for the root service object: a data type describing the server's
 * identity, a data type holding references to its manager objects, and a managed type that exposes
 * both plus a server clock. Each remote method is defined lazily through a function-local static,
 * so its definition is built once and shared by every later caller. The public wrappers pass that
 * definition to _Call and convert the reply to the declared result type. A namespace-scope static
 * forces both definitions during static initialization rather than only on first use.
 */
#include <cairn/serviceInstance.h>

namespace Cairn {

using namespace Orrery::Definitions;

ORRERY_DEFINE_DATA(AboutInfo, Orrery::DataObject, "cairn.AboutInfo", Required<std::string>("name"),
                   Required<std::string>("fullName"), Required<std::string>("vendor"),
                   Required<std::string>("version"), Required<std::string>("build"),
                   Optional<std::string>("localeVersion"), Optional<std::string>("localeBuild"),
                   Required<std::string>("osType"), Required<std::string>("productLineId"),
                   Required<std::string>("apiType"), Required<std::string>("apiVersion"),
                   Optional<std::string>("instanceUuid"))

ORRERY_DEFINE_DATA(ServiceInstanceContent, Orrery::DataObject, "cairn.ServiceInstanceContent",
                   Required<MoRef>("rootFolder"), Required<MoRef>("propertyCollector"),
                   Required<AboutInfo>("about"), Optional<MoRef>("sessionManager"),
                   Optional<MoRef>("authorizationManager"), Optional<MoRef>("taskManager"),
                   Optional<MoRef>("extensionManager"), Optional<MoRef>("customizationSpecManager"))

const Orrery::Type& ServiceInstance::StaticType()
{
   // A function-local static makes the definition run once, and C++ makes that first
   // initialization thread-safe; later calls return the same registered type.
   static const Orrery::Type& type = Orrery::Type::DefineManaged(
      "cairn.ServiceInstance", nullptr,
      {Required<ServiceInstanceContent>("content"), Required<Basalt::System::DateTime>("serverClock")});
   return type;
}

const Orrery::MethodInfo& ServiceInstance::RetrieveServiceContentMethod()
{
   static const auto& method =
      Orrery::DefineMethod(StaticType(), "RetrieveServiceContent", {}, &ServiceInstanceContent::StaticType());
   return method;
}

const Orrery::MethodInfo& ServiceInstance::CurrentTimeMethod()
{
   static const auto& method =
      Orrery::DefineMethod(StaticType(), "CurrentTime", {}, &Orrery::TypeOf<Basalt::System::DateTime>());
   return method;
}

Basalt::Ref<ServiceInstanceContent> ServiceInstance::RetrieveContent()
{
   // The reply is converted to the content data type declared as this method's result.
   return Orrery::ResultAs<ServiceInstanceContent>(_Call(RetrieveServiceContentMethod()));
}

Basalt::System::DateTime ServiceInstance::CurrentTime()
{
   // The reply is held by a reference, so Get() yields the boxed value that Unbox turns into a
   // plain DateTime.
   return Orrery::Unbox<Basalt::System::DateTime>(_Call(CurrentTimeMethod()).Get());
}

// The comma expression defines both methods while this translation unit is initialized; the stored
// bool itself is never read.
static const bool registered =
   (ServiceInstance::RetrieveServiceContentMethod(), ServiceInstance::CurrentTimeMethod(), true);

} // namespace Cairn
