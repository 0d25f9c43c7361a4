/*
 * Defines the EnvironmentBrowser managed type and its one remote method,
 * QueryConfigOptionDescriptor, together with the descriptor data the method returns.
 */
#include <cairn/environmentBrowser.h>

namespace Cairn {

namespace Vm {

ORRERY_DEFINE_DATA(ConfigOptionDescriptor, Orrery::DataObject, "cairn.VirtualMachineConfigOptionDescriptor",
                   Orrery::Required<std::string>("key"), Orrery::Optional<std::string>("description"),
                   Orrery::ArrayField<Orrery::MoRef>("host"), Orrery::Required<bool>("createSupported"),
                   Orrery::Required<bool>("defaultConfigOption"), Orrery::Optional<bool>("upgradeSupported"))

} // namespace Vm

const Orrery::Type& EnvironmentBrowser::StaticType()
{
   // Has no parent type (nullptr) and no fields of its own.
   static const Orrery::Type& type = Orrery::Type::DefineManaged("cairn.EnvironmentBrowser", nullptr, {});
   return type;
}

const Orrery::MethodInfo& EnvironmentBrowser::QueryConfigOptionDescriptorMethod()
{
   // Takes no parameters and returns an array of ConfigOptionDescriptor, built once on first use.
   static const auto& method =
      Orrery::DefineMethod(StaticType(), "QueryConfigOptionDescriptor", {},
                           &Orrery::Type::ArrayOf(Vm::ConfigOptionDescriptor::StaticType()));
   return method;
}

Basalt::Ref<Orrery::DataArray> EnvironmentBrowser::QueryConfigOptionDescriptor()
{
   Basalt::Ref<Orrery::DataArray> descriptors = Orrery::ResultAs<Orrery::DataArray>(_Call(QueryConfigOptionDescriptorMethod()));
   // An empty result becomes a new empty array, so callers never receive a null reference.
   return descriptors ? descriptors : Basalt::Ref<Orrery::DataArray>(new Orrery::Array<Vm::ConfigOptionDescriptor>);
}

// Defining the method also defines the type, through StaticType, at static initialization.
static const bool registered = (EnvironmentBrowser::QueryConfigOptionDescriptorMethod(), true);

} // namespace Cairn
