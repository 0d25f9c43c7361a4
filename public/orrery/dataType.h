#pragma once
// Declaring API data classes as registered tables: the class gets its constructors and
// StaticType from two macros, its fields from one list, and reads them by name.

#include <basalt/exception.h>
#include <orrery/dataArray.h>
#include <orrery/dataObject.h>
#include <orrery/method.h>
#include <orrery/moRef.h>

#include <optional>
#include <string>

namespace Orrery {

// The registered type that values of C++ type T have.
template <typename T>
const Type& TypeOf()
{
   return T::StaticType();
}
template <> inline const Type& TypeOf<bool>() { return Boxed<bool>::StaticType(); }
template <> inline const Type& TypeOf<int32_t>() { return Boxed<int32_t>::StaticType(); }
template <> inline const Type& TypeOf<int64_t>() { return Boxed<int64_t>::StaticType(); }
template <> inline const Type& TypeOf<double>() { return Boxed<double>::StaticType(); }
template <> inline const Type& TypeOf<std::string>() { return Boxed<std::string>::StaticType(); }
template <> inline const Type& TypeOf<Basalt::System::DateTime>()
{
   return Boxed<Basalt::System::DateTime>::StaticType();
}
template <> inline const Type& TypeOf<Any>() { return Type::Primitive(TypeKind::Any); }

template <typename T>
FieldInfo Required(const char* name)
{
   return {name, &TypeOf<T>(), false};
}
template <typename T>
FieldInfo Optional(const char* name)
{
   return {name, &TypeOf<T>(), true};
}
// Arrays are optional: an empty list travels as no element at all.
template <typename T>
FieldInfo ArrayField(const char* name)
{
   return {name, &Type::ArrayOf(TypeOf<T>()), true};
}
inline FieldInfo EnumField(const char* name, const Type& type, bool optional = false)
{
   return {name, &type, optional};
}

template <typename T>
ParamInfo Param(const char* name)
{
   return {name, &TypeOf<T>(), false};
}
template <typename T>
ParamInfo OptionalParam(const char* name)
{
   return {name, &TypeOf<T>(), true};
}

// An optional argument: null when unset.
inline Basalt::Ref<Any> BoxOptional(const std::optional<std::string>& text)
{
   return text ? Box(*text) : nullptr;
}

// A call's result as T: null stays null; a value of another class breaks the method's contract.
template <typename T>
Basalt::Ref<T> ResultAs(const Basalt::Ref<Any>& result)
{
   if (!result) {
      return nullptr;
   }
   auto* typed = dynamic_cast<T*>(result.Get());
   if (typed == nullptr) {
      throw Basalt::TypeMismatchException("Unexpected result type " + result->GetType().GetName());
   }
   return Basalt::Ref<T>(typed);
}

// The primitive value of a field, or fallback when it is unset.
template <typename T>
T ReadField(const DataObject* data, const std::string& name, T fallback = T())
{
   return Unbox<T>(data->GetField(name), std::move(fallback));
}
// The field's value as T, or null when it is unset or of another class.
template <typename T>
T* FieldAs(const DataObject* data, const std::string& name)
{
   return dynamic_cast<T*>(data->GetField(name));
}
template <typename T>
void WriteField(DataObject* data, const std::string& name, T value)
{
   data->SetField(name, Box(std::move(value)).Get());
}
// The name of an enumeration field's value, or "" when it is unset.
std::string ReadEnumField(const DataObject* data, const std::string& name);
// Sets an enumeration field by value name; Basalt::InvalidArgumentException for a name the
// field's enumeration does not have.
void WriteEnumField(DataObject* data, const std::string& name, const std::string& valueName);
// The value of enumeration type named valueName, or null when the type has no such value.
Basalt::Ref<Any> MakeEnumValue(const Type& type, const std::string& valueName);

// The names a file of type definitions is written with: `using namespace Orrery::Definitions;`.
namespace Definitions {
using Orrery::ArrayField;
using Orrery::EnumField;
using Orrery::MoRef;
using Orrery::Optional;
using Orrery::OptionalParam;
using Orrery::Param;
using Orrery::Required;
using Orrery::Type;
using Text = std::string;
} // namespace Definitions

} // namespace Orrery

// Declares the constructors and StaticType of data class Name derived from Base.
#define ORRERY_DATA_CLASS(Name, Base)                                                         \
public:                                                                                       \
   Name() : Base(StaticType()) {}                                                             \
   static const ::Orrery::Type& StaticType();                                                 \
                                                                                              \
protected:                                                                                    \
   explicit Name(const ::Orrery::Type& type) : Base(type) {}                                  \
                                                                                              \
public:

