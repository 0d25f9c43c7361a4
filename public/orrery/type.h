#pragma once
// Descriptions of the model's types, kept in one process-wide registry by name.

#include <basalt/functor.h>
#include <basalt/object.h>

#include <string>
#include <string_view>
#include <vector>

namespace Orrery {

class DataObject;
class Type;

enum class TypeKind { Boolean, Int, Long, Double, String, DateTime, Enum, MoRef, Any, DataObject, Array, ManagedObject };

struct FieldInfo {
   std::string name;
   const Type* type;
   bool optional;
};

// Types are made once, registered, and live as long as the process.
class Type {
public:
   using Factory = Basalt::Ref<DataObject> (*)();

   const std::string& GetName() const { return _name; }
   TypeKind GetKind() const { return _kind; }
   const Type* GetBase() const { return _base; }
   // Every field, the base's first. For a managed type: its properties, those of its bases first.
   const std::vector<FieldInfo>& GetFields() const { return _fields; }
   // Index into GetFields(), or -1.
   int FindField(std::string_view name) const;
   const std::vector<std::string>& GetEnumValues() const { return _enumValues; }
   const Type* GetElementType() const { return _element; }
   // This type or one of its bases is other.
   bool IsA(const Type& other) const;
   // A new, empty instance of a data object type; null for other kinds.
   Basalt::Ref<DataObject> CreateInstance() const;

   static const Type& Primitive(TypeKind kind);
   static const Type& DefineData(const std::string& name, const Type* base, std::vector<FieldInfo> fields,
                                 Factory factory);
   static const Type& DefineEnum(const std::string& name, std::vector<std::string> values);
   // properties are the top-level properties the type adds to its base's; the property collector
   // reads them for "all" and checks property paths against them.
   static const Type& DefineManaged(const std::string& name, const Type* base,
                                    std::vector<FieldInfo> properties = {});
   // "ArrayOf" + element name; made on first request.
   static const Type& ArrayOf(const Type& element);
   // The registered type of this name, or null.
   static const Type* Find(const std::string& name);

private:
   Type(std::string name, TypeKind kind, const Type* base);
   static const Type& Register(Type* type);

   std::string _name;
   TypeKind _kind;
   const Type* _base;
   std::vector<FieldInfo> _fields;
   std::vector<std::string> _enumValues;
   const Type* _element = nullptr;
   Factory _factory = nullptr;
};

} // namespace Orrery
