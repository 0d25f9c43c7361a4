/*
 * Defines the manager types and the Extension data object. Each manager has no parent type.
 * ExtensionManager also provides the remote FindExtension call, which returns an Extension.
 */
#include <cairn/managers.h>


namespace Cairn {

using namespace Orrery::Definitions;

// key and version are required; subjectName is optional.
ORRERY_DEFINE_DATA(Extension, Orrery::DataObject, "cairn.Extension", Orrery::Required<std::string>("key"),
                   Orrery::Required<std::string>("version"), Orrery::Optional<std::string>("subjectName"))

const Type& TaskManager::StaticType()
{
   // The only field is a list of recent task references.
   static const Type& type =
      Type::DefineManaged("cairn.TaskManager", nullptr, {ArrayField<Orrery::MoRef>("recentTask")});
   return type;
}

const Type& ExtensionManager::StaticType()
{
   static const Type& type =
      Type::DefineManaged("cairn.ExtensionManager", nullptr, {ArrayField<Extension>("extensionList")});
   return type;
}

const Orrery::MethodInfo& ExtensionManager::FindExtensionMethod()
{
   // Takes one string parameter, extensionKey, and returns an Extension.
   static const auto& method = Orrery::DefineMethod(StaticType(), "FindExtension",
                                                    {Orrery::Param<std::string>("extensionKey")}, &Extension::StaticType());
   return method;
}

Basalt::Ref<Extension> ExtensionManager::FindExtension(const std::string& extensionKey)
{
   // The result is cast to Extension; unlike QueryConfigOptionDescriptor, an empty result is
   // passed back as it is.
   return Orrery::ResultAs<Extension>(_Call(FindExtensionMethod(), {Orrery::Box(extensionKey)}));
}

const Type& AuthorizationManager::StaticType()
{
   static const Type& type = Type::DefineManaged("cairn.AuthorizationManager", nullptr, {});
   return type;
}

const Type& CustomizationSpecManager::StaticType()
{
   static const Type& type = Type::DefineManaged("cairn.CustomizationSpecManager", nullptr, {});
   return type;
}

// Calling FindExtensionMethod also defines ExtensionManager and Extension through StaticType.
static const bool registered = (TaskManager::StaticType(), ExtensionManager::FindExtensionMethod(), AuthorizationManager::StaticType(),
                                CustomizationSpecManager::StaticType(), true);

} // namespace Cairn
