#pragma once
// The root of all values, and boxed primitives.

#include <basalt/dateTime.h>
#include <basalt/object.h>
#include <orrery/type.h>

#include <cstdint>
#include <string>

namespace Orrery {

class Any : public virtual Basalt::Object {
public:
   virtual const Type& GetType() const = 0;
};

template <typename T>
struct PrimitiveKind;
template <> struct PrimitiveKind<bool> { static constexpr TypeKind value = TypeKind::Boolean; };
template <> struct PrimitiveKind<int32_t> { static constexpr TypeKind value = TypeKind::Int; };
template <> struct PrimitiveKind<int64_t> { static constexpr TypeKind value = TypeKind::Long; };
template <> struct PrimitiveKind<double> { static constexpr TypeKind value = TypeKind::Double; };
template <> struct PrimitiveKind<std::string> { static constexpr TypeKind value = TypeKind::String; };
template <> struct PrimitiveKind<Basalt::System::DateTime> { static constexpr TypeKind value = TypeKind::DateTime; };

// The text of a primitive value, as Boxed<T>::ToString gives it.
std::string ValueText(bool value);
std::string ValueText(int32_t value);
std::string ValueText(int64_t value);
std::string ValueText(double value);
std::string ValueText(const std::string& value);
std::string ValueText(const Basalt::System::DateTime& value);

// An immutable boxed primitive.
template <typename T>
class Boxed : public Any, public Basalt::ObjectImpl {
public:
   explicit Boxed(T value) : _value(std::move(value)) {}
   const T& GetValue() const { return _value; }
   const Type& GetType() const override { return StaticType(); }
   static const Type& StaticType() { return Type::Primitive(PrimitiveKind<T>::value); }
   std::string ToString() const override { return ValueText(_value); }

private:
   const T _value;
};

// A value of an enumeration type, kept as its index into the type's names.
class EnumValue : public Any, public Basalt::ObjectImpl {
public:
   EnumValue(const Type& type, int value) : _type(type), _value(value) {}
   int GetValue() const { return _value; }
   const std::string& GetName() const;
   const Type& GetType() const override { return _type; }
   std::string ToString() const override { return GetName(); }

private:
   const Type& _type;
   const int _value;
};

template <typename T>
Basalt::Ref<Any> Box(T value)
{
   return Basalt::Ref<Any>(new Boxed<T>(std::move(value)));
}
inline Basalt::Ref<Any> Box(const char* value)
{
   return Box(std::string(value));
}

// The boxed value, or fallback when any is null or of another type.
template <typename T>
T Unbox(const Any* any, T fallback = T())
{
   auto* boxed = dynamic_cast<const Boxed<T>*>(any);
   return boxed != nullptr ? boxed->GetValue() : fallback;
}

} // namespace Orrery
