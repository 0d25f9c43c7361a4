/*
 * Turns primitive values into text, and names an enumeration value by its position in its type's
 * list of names.
 */
#include <orrery/any.h>

#include <sstream>

namespace Orrery {

std::string ValueText(bool value)
{
   return value ? "true" : "false";
}

std::string ValueText(int32_t value)
{
   return std::to_string(value);
}

std::string ValueText(int64_t value)
{
   return std::to_string(value);
}

std::string ValueText(double value)
{
   std::ostringstream out;
   // Seventeen significant digits are enough for a double to read back as the same value.
   out.precision(17);
   out << value;
   return out.str();
}

std::string ValueText(const std::string& value)
{
   return value;
}

std::string ValueText(const Basalt::System::DateTime& value)
{
   return value.ToString();
}

const std::string& EnumValue::GetName() const
{
   static const std::string unknown = "<unknown>";
   const auto& names = _type.GetEnumValues();
   // A negative or out-of-range value gets the placeholder, which is static so that a reference
   // can be returned.
   return _value >= 0 && static_cast<size_t>(_value) < names.size() ? names[static_cast<size_t>(_value)] : unknown;
}

} // namespace Orrery
