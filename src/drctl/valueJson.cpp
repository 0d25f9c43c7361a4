/*
 * Turns a value of the Hub's API into JSON by trying its concrete kinds in turn: boxed primitives,
 * references, arrays, then data objects, and text for anything else. Arrays and data objects call
 * back into ValueToJson for each item and field, so nested values convert the same way at any
 * depth.
 */
#include "valueJson.h"

#include <orrery/dataArray.h>
#include <orrery/dataObject.h>
#include <orrery/moRef.h>

namespace DrCtl {

namespace {

// Writes the boxed value into out and returns true only when value is a Boxed<T>; otherwise out
// stays as it was, which lets ValueToJson chain one type after another.
template <typename T>
bool PutBoxed(const Orrery::Any* value, nlohmann::json& out)
{
   const auto* boxed = dynamic_cast<const Orrery::Boxed<T>*>(value);
   if (boxed != nullptr) {
      out = boxed->GetValue();
   }
   return boxed != nullptr;
}

nlohmann::json ObjectToJson(const Orrery::DataObject& object)
{
   nlohmann::json fields = nlohmann::json::object();
   fields["_type"] = object.GetType().GetName();
   const std::vector<Orrery::FieldInfo>& infos = object.GetType().GetFields();
   for (size_t i = 0; i < infos.size(); ++i) {
      // A field with no value is left out of the object rather than written as null.
      if (const Orrery::Any* field = object.GetField(static_cast<int>(i))) {
         fields[infos[i].name] = ValueToJson(field);
      }
   }
   return fields;
}

} // namespace

nlohmann::json ValueToJson(const Orrery::Any* value)
{
   nlohmann::json out;
   // A null value returns out untouched, which is JSON null; the first PutBoxed that matches ends
   // the chain.
   if (value == nullptr || PutBoxed<bool>(value, out) || PutBoxed<int32_t>(value, out) ||
       PutBoxed<int64_t>(value, out) || PutBoxed<double>(value, out) || PutBoxed<std::string>(value, out)) {
      return out;
   }
   if (const auto* ref = dynamic_cast<const Orrery::MoRef*>(value)) {
      return ref->GetMoType() + ":" + ref->GetId();
   }
   if (const auto* array = dynamic_cast<const Orrery::DataArray*>(value)) {
      out = nlohmann::json::array();
      for (size_t i = 0; i < array->GetLength(); ++i) {
         out.push_back(ValueToJson(array->GetItem(i)));
      }
      return out;
   }
   if (const auto* object = dynamic_cast<const Orrery::DataObject*>(value)) {
      return ObjectToJson(*object);
   }
   return value->ToString(); // times and enumeration values
}

} // namespace DrCtl
