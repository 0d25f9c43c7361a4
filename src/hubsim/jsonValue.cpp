/*
 * Builds Orrery values from JSON, with the declared type choosing how each JSON value is read.
 * ParseJson first makes a streaming pass that only counts nesting, then parses the text for real.
 * ValueFromJson dispatches on the declared kind to helpers for primitives, references, untyped
 * values, data objects and arrays. The data-object and array helpers call back into ValueFromJson
 * for each field or item, so recursion depth follows the JSON nesting. Each misfit goes through
 * Unfit with a place name built up on the way down: where "x", field "hosts", item 2 gives
 * "x.hosts[2]".
 */
#include "jsonValue.h"

#include <orrery/dataArray.h>
#include <orrery/dataObject.h>
#include <orrery/dataType.h>

#include <basalt/exception.h>

namespace HubSim {

using Basalt::Ref;
using Orrery::Any;
using Orrery::Type;
using Orrery::TypeKind;
using nlohmann::json;

namespace {

// Never returns. AnyFromJson, RefFromJson and ValueFromJson end with a call to it and no return
// statement, and they rely on the throw to leave.
[[noreturn]] void Unfit(const std::string& where, const std::string& why)
{
   throw Basalt::InvalidArgumentException(where + ": " + why);
}

// The type a data object's "_type" names (with or without the "cairn." prefix), which must derive
// from declared.
const Type& ActualType(const json& value, const Type& declared, const std::string& where)
{
   // Without a _type key the declared type itself is used, so an object needs _type only to choose
   // a subtype.
   auto it = value.find("_type");
   if (it == value.end()) {
      return declared;
   }
   if (!it->is_string()) {
      Unfit(where, "_type must name a type");
   }
   const std::string name = it->get<std::string>();
   // The name is tried as given first and then with the cairn. prefix, so "cairn.X" and "X" both
   // resolve; the unprefixed lookup runs only when the first one finds nothing.
   const Type* type = Type::Find(name);
   if (type == nullptr) {
      type = Type::Find("cairn." + name);
   }
   // Unknown names, kinds other than data object, and types that are not a declared are refused;
   // when declared is Any, as AnyFromJson passes it, every data-object type fits.
   if (type == nullptr || type->GetKind() != TypeKind::DataObject ||
       (declared.GetKind() != TypeKind::Any && !type->IsA(declared))) {
      Unfit(where, "'" + name + "' is not a " + declared.GetName());
   }
   return *type;
}

Ref<Any> DataFromJson(const json& value, const Type& declared, const RefResolver& resolve, const std::string& where)
{
   if (!value.is_object()) {
      Unfit(where, "an object is expected for " + declared.GetName());
   }
   const Type& type = ActualType(value, declared, where);
   Ref<Orrery::DataObject> data = type.CreateInstance();
   // CreateInstance may give null for a type that has no instances, and that case is reported
   // rather than dereferenced.
   if (!data) {
      Unfit(where, type.GetName() + " cannot be made");
   }
   // Fields are set one at a time. Fields the JSON leaves out keep what CreateInstance gave them,
   // and one unknown field name fails the whole object.
   for (const auto& [name, field] : value.items()) {
      if (name == "_type") {
         continue;
      }
      const int index = type.FindField(name);
      if (index < 0) {
         Unfit(where, type.GetName() + " has no field " + name);
      }
      const Orrery::FieldInfo& info = type.GetFields()[static_cast<size_t>(index)];
      // Recurses with the field's own declared type and the place extended by ".name"; a JSON null
      // here hands a null pointer to SetField.
      data->SetField(index, ValueFromJson(field, *info.type, resolve, where + "." + name).Get());
   }
   return data;
}

Ref<Any> ArrayFromJson(const json& value, const Type& declared, const RefResolver& resolve, const std::string& where)
{
   if (!value.is_array()) {
      Unfit(where, "a list is expected for " + declared.GetName());
   }
   // The array takes the declared element type, and each item is read against that type with its
   // index added to the place, e.g. "vms" gives "vms[0]", "vms[1]".
   Ref<Orrery::DataArray> array(new Orrery::DataArray(*declared.GetElementType()));
   for (size_t i = 0; i < value.size(); ++i) {
      Ref<Any> item = ValueFromJson(value[i], *declared.GetElementType(), resolve, where + "[" + std::to_string(i) + "]");
      // ValueFromJson turns a JSON null into no value; a list refuses it rather than store a gap.
      if (!item) {
         Unfit(where, "lists hold no nulls");
      }
      array->Append(item.Get());
   }
   return array;
}

Ref<Any> AnyFromJson(const json& value, const RefResolver& resolve, const std::string& where)
{
   // With no declared type, the JSON kind picks the boxed type: every integer, signed or unsigned,
   // is boxed as a 64-bit value, and floats are boxed as doubles.
   switch (value.type()) {
   case json::value_t::boolean:
      return Orrery::Box(value.get<bool>());
   case json::value_t::number_integer:
   case json::value_t::number_unsigned:
      return Orrery::Box(value.get<int64_t>());
   case json::value_t::number_float:
      return Orrery::Box(value.get<double>());
   case json::value_t::string:
      return Orrery::Box(value.get<std::string>());
   case json::value_t::object:
      // An object is taken only when _type names its type, since there is no declared type to fall
      // back on; arrays and objects without _type reach the refusal below.
      if (value.contains("_type")) {
         return DataFromJson(value, Type::Primitive(TypeKind::Any), resolve, where);
      }
      break;
   default:
      break;
   }
   Unfit(where, "an untyped value must be a boolean, number, string or an object with _type");
}

template <typename T>
Ref<Any> PrimitiveFromJson(const json& value, bool fits, const std::string& where, const char* what)
{
   // Callers work out fits before calling, so get<T> runs only on a value already known to match.
   if (!fits) {
      Unfit(where, std::string(what) + " expected");
   }
   return Orrery::Box(value.get<T>());
}

Ref<Any> RefFromJson(const json& value, const RefResolver& resolve, const std::string& where)
{
   // A string is an identifier looked up through resolve, and its NotFoundException becomes an
   // InvalidArgumentException that names the place.
   if (value.is_string()) {
      try {
         return resolve(value.get<std::string>());
      } catch (const Basalt::NotFoundException&) {
         Unfit(where, "no object " + value.get<std::string>());
      }
   }
   // An object with string "type" and "id" becomes a reference directly, without resolving, for
   // objects outside the inventory; any other keys in it are ignored.
   if (value.is_object() && value.contains("type") && value["type"].is_string() && value.contains("id") &&
       value["id"].is_string()) {
      return Ref<Any>(new Orrery::MoRef(value["type"].get<std::string>(), value["id"].get<std::string>()));
   }
   Unfit(where, "an object identifier is expected");
}

// Reads a text through without keeping anything and stops where it nests past the limit, before a
// document is made of it. A separate pass: the parser's own callback form costs the square of an
// object's members (each member that ends looks through its parent), which a fixture of 100,000
// objects never gets through.
class NestingCheck : public nlohmann::json_sax<json> {
public:
   bool TooDeep() const { return _tooDeep; }

   // Scalars and keys are accepted and ignored: only nesting matters to this pass.
   bool null() override { return true; }
   bool boolean(bool) override { return true; }
   bool number_integer(number_integer_t) override { return true; }
   bool number_unsigned(number_unsigned_t) override { return true; }
   bool number_float(number_float_t, const string_t&) override { return true; }
   bool string(string_t&) override { return true; }
   bool binary(binary_t&) override { return true; }
   bool key(string_t&) override { return true; }
   bool start_object(std::size_t) override { return Enter(); }
   bool end_object() override { return Leave(); }
   bool start_array(std::size_t) override { return Enter(); }
   bool end_array() override { return Leave(); }
   // Malformed text is told by the parse that makes the document.
   bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
   bool Enter()
   {
      // Counts one level per object or array opened. Returning false makes sax_parse stop at once,
      // so with MaxJsonDepth 64, sixty-four nested lists pass and the sixty-fifth opening bracket
      // ends the read.
      _tooDeep = ++_depth > MaxJsonDepth;
      return !_tooDeep;
   }
   bool Leave()
   {
      --_depth;
      return true;
   }

   int _depth = 0;
   bool _tooDeep = false;
};

} // namespace

json ParseJson(const std::string& text, const std::string& what)
{
   NestingCheck nesting;
   // sax_parse also returns false for malformed text, so TooDeep tells the two cases apart; only
   // depth is reported here, and everything else goes on to json::parse.
   if (!json::sax_parse(text, &nesting) && nesting.TooDeep()) {
      throw Basalt::InvalidArgumentException(what + " nests deeper than " + std::to_string(MaxJsonDepth) + " levels");
   }
   try {
      return json::parse(text);
   } catch (const json::exception& e) {
      throw Basalt::InvalidArgumentException(what + " is not valid JSON: " + e.what());
   }
}

Ref<Any> ValueFromJson(const json& value, const Type& declared, const RefResolver& resolve, const std::string& where)
{
   // null is accepted before the kind is looked at, so it gives no value for every declared type,
   // even one refused below.
   if (value.is_null()) {
      return nullptr;
   }
   switch (declared.GetKind()) {
   case TypeKind::Boolean:
      return PrimitiveFromJson<bool>(value, value.is_boolean(), where, "true or false");
   case TypeKind::Int: {
      // The range is checked before narrowing, so 2147483648 is refused rather than wrapped, and
      // 1.0 is refused because it is not an integer.
      const bool fits = value.is_number_integer() && value.get<int64_t>() >= INT32_MIN && value.get<int64_t>() <= INT32_MAX;
      return PrimitiveFromJson<int32_t>(value, fits, where, "a 32-bit integer");
   }
   case TypeKind::Long:
      return PrimitiveFromJson<int64_t>(value, value.is_number_integer(), where, "an integer");
   case TypeKind::Double:
      // is_number covers integers as well, so 3 and 3.5 both fit a Double.
      return PrimitiveFromJson<double>(value, value.is_number(), where, "a number");
   case TypeKind::String:
      return PrimitiveFromJson<std::string>(value, value.is_string(), where, "a string");
   case TypeKind::DateTime: {
      Basalt::System::DateTime time;
      if (!value.is_string() || !Basalt::System::DateTime::Parse(value.get<std::string>(), time)) {
         Unfit(where, "a time such as 2026-12-12T21:16:16Z is expected");
      }
      return Orrery::Box(time);
   }
   case TypeKind::Enum: {
      // MakeEnumValue gives null for a name that is not a value of declared; a non-string is made
      // null too, so both cases give one message.
      Ref<Any> item = value.is_string() ? Orrery::MakeEnumValue(declared, value.get<std::string>()) : nullptr;
      if (!item) {
         Unfit(where, "not a value of " + declared.GetName());
      }
      return item;
   }
   case TypeKind::MoRef:
      return RefFromJson(value, resolve, where);
   case TypeKind::Any:
      return AnyFromJson(value, resolve, where);
   case TypeKind::DataObject:
      return DataFromJson(value, declared, resolve, where);
   case TypeKind::Array:
      return ArrayFromJson(value, declared, resolve, where);
   // ManagedObject falls through to the same refusal as any kind not handled above.
   case TypeKind::ManagedObject:
      break;
   }
   Unfit(where, "values of " + declared.GetName() + " cannot be given");
}

} // namespace HubSim
