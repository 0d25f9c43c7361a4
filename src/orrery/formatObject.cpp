/*
 * Renders any value as indented text by recursing through data objects and arrays. Each nested
 * level indents three spaces more. A data object lists every declared field with its name, an
 * array lists its items, and every entry ends with a comma.
 */
#include <orrery/formatObject.h>

#include <orrery/dataArray.h>
#include <orrery/dataObject.h>
#include <orrery/moRef.h>

namespace Orrery {

namespace {

// Declared ahead because FormatData and FormatArray recurse into it.
void Format(const Any* value, int depth, std::string& out);

void Indent(int depth, std::string& out)
{
   // Three spaces per level: a field of a top-level object starts at column 3, and a field nested
   // one level below it at column 6.
   out.append(static_cast<size_t>(depth) * 3, ' ');
}

void FormatData(const DataObject& data, int depth, std::string& out)
{
   out += "(" + data.GetType().GetName() + ") {\n";
   const auto& fields = data.GetType().GetFields();
   for (size_t i = 0; i < fields.size(); ++i) {
      Indent(depth + 1, out);
      out += fields[i].name + " = ";
      Format(data.GetField(static_cast<int>(i)), depth + 1, out);
      out += ",\n";
   }
   Indent(depth, out);
   out += "}";
}

void FormatArray(const DataArray& array, int depth, std::string& out)
{
   out += "(" + array.GetType().GetName() + ") [";
   // An empty array closes on the same line, giving the type name followed by "[]".
   if (array.GetLength() == 0) {
      out += "]";
      return;
   }
   out += "\n";
   for (size_t i = 0; i < array.GetLength(); ++i) {
      Indent(depth + 1, out);
      Format(array.GetItem(i), depth + 1, out);
      out += ",\n";
   }
   Indent(depth, out);
   out += "]";
}

void Format(const Any* value, int depth, std::string& out)
{
   // A null field or item prints as <unset>.
   if (value == nullptr) {
      out += "<unset>";
      return;
   }
   switch (value->GetType().GetKind()) {
   // Strings and enum names are quoted. Other non-composite kinds print bare through ToString.
   case TypeKind::String:
   case TypeKind::Enum:
      out += '"';
      out += value->ToString();
      out += '"';
      return;
   case TypeKind::DataObject:
      FormatData(static_cast<const DataObject&>(*value), depth, out);
      return;
   case TypeKind::Array:
      FormatArray(static_cast<const DataArray&>(*value), depth, out);
      return;
   default:
      out += value->ToString();
      return;
   }
}

} // namespace

std::string FormatObject(const Any* value)
{
   std::string out;
   Format(value, 0, out);
   return out;
}

} // namespace Orrery
