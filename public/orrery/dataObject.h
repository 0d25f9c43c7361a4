#pragma once
// Data objects: values of a registered type with typed, named fields.

#include <orrery/any.h>

#include <string>
#include <vector>

namespace Orrery {

class DataObject : public Any, public Basalt::ObjectImpl {
public:
   explicit DataObject(const Type& type);

   const Type& GetType() const override { return _type; }
   static const Type& StaticType();

   Any* GetField(int index) const { return _fields.at(static_cast<size_t>(index)).Get(); }
   void SetField(int index, Any* value) { _fields.at(static_cast<size_t>(index)) = value; }
   // By name; throws Basalt::InvalidArgumentException for a field the type does not have.
   Any* GetField(const std::string& name) const;
   void SetField(const std::string& name, Any* value);

   // The text form of FormatObject.
   std::string ToString() const override;

protected:
   template <typename T>
   T GetValue(int index, T fallback = T()) const
   {
      return Unbox<T>(GetField(index), std::move(fallback));
   }
   template <typename T>
   void SetValue(int index, T value)
   {
      SetField(index, Box(std::move(value)).Get());
   }
   int RequireField(const std::string& name) const;

private:
   const Type& _type;
   std::vector<Basalt::Ref<Any>> _fields;
};

} // namespace Orrery

// Defines Name::StaticType(): registered as typeName, Base's fields first, then the given ones.
#define ORRERY_DEFINE_DATA(Name, Base, typeName, ...)                                         \
   const ::Orrery::Type& Name::StaticType()                                                   \
   {                                                                                          \
      static const ::Orrery::Type& type = ::Orrery::Type::DefineData(                         \
         typeName, &Base::StaticType(), {__VA_ARGS__},                                        \
         [] { return ::Basalt::Ref<::Orrery::DataObject>(new Name); });                       \
      return type;                                                                            \
   }                                                                                          \
   static const bool Name##Registered = (Name::StaticType(), true);
