/*
 * Defines the about-information and service-content data types and the managed ServiceInstance
 * type. Its one method, RetrieveContent, takes no parameters and returns the content holding the
 * references to the other managers.
 */
#include <drtypes/serviceInstance.h>

namespace Dr {

using namespace Orrery::Definitions;

ORRERY_DEFINE_DATA(AboutInfo, Orrery::DataObject, "dr.AboutInfo", Required<Text>("name"), Required<Text>("fullName"),
                   Required<Text>("vendor"), Required<Text>("version"), Required<Text>("build"),
                   Required<Text>("apiVersion"), Required<Text>("productLineId"), Optional<Text>("instanceUuid"))

ORRERY_DEFINE_DATA(ServiceInstanceContent, Orrery::DataObject, "dr.ServiceInstanceContent",
                   Required<AboutInfo>("about"), Optional<MoRef>("propertyCollector"),
                   Optional<MoRef>("sessionManager"), Optional<MoRef>("taskManager"))

const Orrery::Type& ServiceInstance::StaticType()
{
   // The function-local static defines the type once, on first use, and every later call returns
   // that same definition.
   static const Orrery::Type& type = Orrery::Type::DefineManaged("dr.ServiceInstance", nullptr,
                                                                     {Required<ServiceInstanceContent>("content")});
   return type;
}

const Orrery::MethodInfo& ServiceInstance::RetrieveContentMethod()
{
   static const auto& method =
      Orrery::DefineMethod(StaticType(), "RetrieveContent", {}, &ServiceInstanceContent::StaticType());
   return method;
}

Basalt::Ref<ServiceInstanceContent> ServiceInstance::RetrieveContent()
{
   return Orrery::ResultAs<ServiceInstanceContent>(_Call(RetrieveContentMethod()));
}

// Calling the accessor during static initialization defines the type and its method before any
// other code asks for them.
static const bool registered = (ServiceInstance::RetrieveContentMethod(), true);

} // namespace Dr
