/*
 * Reads and writes the enum fields of data objects by value name, converting between a name and
 * its position in the enum type's list of values.
 */
#include <orrery/dataType.h>

#include <basalt/exception.h>

#include <algorithm>

namespace Orrery {

// Gives an empty string when the field holds no enum value, unset included. An unknown field name
// throws from GetField.
std::string ReadEnumField(const DataObject* data, const std::string& name)
{
   auto* value = dynamic_cast<const EnumValue*>(data->GetField(name));
   return value != nullptr ? value->GetName() : std::string();
}

Basalt::Ref<Any> MakeEnumValue(const Type& type, const std::string& valueName)
{
   // The index is the name's position in the type's list: the third name listed gives index 2. A
   // name not listed gives null.
   const auto& names = type.GetEnumValues();
   auto it = std::find(names.begin(), names.end(), valueName);
   if (it == names.end()) {
      return nullptr;
   }
   return Basalt::Ref<Any>(new EnumValue(type, static_cast<int>(it - names.begin())));
}

void WriteEnumField(DataObject* data, const std::string& name, const std::string& valueName)
{
   // The field is looked up here rather than by name alone, because its declared type is needed to
   // build the value.
   const int index = data->GetType().FindField(name);
   if (index < 0) {
      throw Basalt::InvalidArgumentException("Type " + data->GetType().GetName() + " has no field " + name);
   }
   const Type& type = *data->GetType().GetFields()[static_cast<size_t>(index)].type;
   Basalt::Ref<Any> value = MakeEnumValue(type, valueName);
   if (!value) {
      throw Basalt::InvalidArgumentException(type.GetName() + " has no value " + valueName);
   }
   data->SetField(name, value.Get());
}

} // namespace Orrery
