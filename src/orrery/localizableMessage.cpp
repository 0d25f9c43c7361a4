/*
 * Defines the data type "orrery.LocalizableMessage", with string fields key and message, at static
 * initialisation.
 */
#include <orrery/localizableMessage.h>

namespace Orrery {

const Type& LocalizableMessage::StaticType()
{
   static const Type& type = Type::DefineData(
      "orrery.LocalizableMessage", &DataObject::StaticType(),
      {{"key", &Boxed<std::string>::StaticType(), false}, {"message", &Boxed<std::string>::StaticType(), true}},
      [] { return Basalt::Ref<DataObject>(new LocalizableMessage); });
   return type;
}

// Evaluated before main, so the type can be found by name before any code asks for it.
static const bool registered = (LocalizableMessage::StaticType(), true);

} // namespace Orrery
