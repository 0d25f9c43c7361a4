/*
 * Gives each data object one value slot per field its type declares, plus field access by name
 * that throws for names the type lacks.
 */
#include <orrery/dataObject.h>

#include <orrery/formatObject.h>

#include <basalt/exception.h>

namespace Orrery {

DataObject::DataObject(const Type& type) : _type(type), _fields(type.GetFields().size()) {}

const Type& DataObject::StaticType()
{
   // A function-local static, so the base type is defined once, on first use.
   static const Type& type = Type::DefineData("orrery.DataObject", nullptr, {}, nullptr);
   return type;
}

// Throws Basalt::InvalidArgumentException naming the type and the missing field. Both name-based
// accessors go through it to the index overloads.
int DataObject::RequireField(const std::string& name) const
{
   const int index = _type.FindField(name);
   if (index < 0) {
      throw Basalt::InvalidArgumentException("Type " + _type.GetName() + " has no field " + name);
   }
   return index;
}

Any* DataObject::GetField(const std::string& name) const
{
   return GetField(RequireField(name));
}

void DataObject::SetField(const std::string& name, Any* value)
{
   SetField(RequireField(name), value);
}

std::string DataObject::ToString() const
{
   return FormatObject(this);
}

} // namespace Orrery
