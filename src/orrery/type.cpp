/*
 * Keeps a process-wide registry of type descriptions by name. Each Define function builds a Type,
 * copying the base's fields first and then appending its own, and registers it. A name that is
 * already present is refused and the new type is deleted. Primitive types register on the first
 * call to Primitive and array types on the first request for each element type, and every registry
 * access takes one shared mutex.
 */
#include <orrery/type.h>

#include <orrery/dataObject.h>
#include <orrery/registry.h>

#include <basalt/exception.h>

#include <map>
#include <mutex>

namespace Orrery {

namespace {

std::mutex& RegistryMutex()
{
   static std::mutex mutex;
   return mutex;
}

// Types live as long as the process; the registry is never destroyed.
std::map<std::string, Type*>& Registry()
{
   static auto* registry = new std::map<std::string, Type*>;
   return *registry;
}

} // namespace

Type::Type(std::string name, TypeKind kind, const Type* base) : _name(std::move(name)), _kind(kind), _base(base)
{
   if (base != nullptr) {
      // Inherited fields come first, so a field keeps its base index in every derived type, and
      // FindField returns the first match in that order.
      _fields = base->_fields;
   }
}

const Type& Type::Register(Type* type)
{
   std::lock_guard<std::mutex> lock(RegistryMutex());
   auto [it, added] = Registry().emplace(type->_name, type);
   if (!added) {
      // The rejected type is deleted before the throw, so a caller must not use the pointer it
      // passed once registration fails.
      delete type;
      throw Basalt::AlreadyExistsException("Type already registered: " + it->first);
   }
   return *type;
}

int Type::FindField(std::string_view name) const
{
   for (size_t i = 0; i < _fields.size(); ++i) {
      if (_fields[i].name == name) {
         return static_cast<int>(i);
      }
   }
   // No field of that name, inherited or own, gives -1.
   return -1;
}

bool Type::IsA(const Type& other) const
{
   // The walk starts at the type itself, so every type IsA itself, and it follows only the single
   // base chain.
   for (const Type* t = this; t != nullptr; t = t->_base) {
      if (t == &other) {
         return true;
      }
   }
   return false;
}

Basalt::Ref<DataObject> Type::CreateInstance() const
{
   return _factory != nullptr ? _factory() : Basalt::Ref<DataObject>();
}

const Type& Type::Primitive(TypeKind kind)
{
   // The slots follow TypeKind's numeric order, so each index must equal its kind's value; the
   // null slot marks a kind with no primitive, which is refused below.
   static const Type* const primitives[] = {
      &Register(new Type("boolean", TypeKind::Boolean, nullptr)),
      &Register(new Type("int", TypeKind::Int, nullptr)),
      &Register(new Type("long", TypeKind::Long, nullptr)),
      &Register(new Type("double", TypeKind::Double, nullptr)),
      &Register(new Type("string", TypeKind::String, nullptr)),
      &Register(new Type("dateTime", TypeKind::DateTime, nullptr)),
      nullptr,
      &Register(new Type("MoRef", TypeKind::MoRef, nullptr)),
      &Register(new Type("anyType", TypeKind::Any, nullptr)),
   };
   const auto index = static_cast<size_t>(kind);
   if (index >= std::size(primitives) || primitives[index] == nullptr) {
      throw Basalt::InvalidArgumentException("Not a primitive type kind");
   }
   return *primitives[index];
}

const Type& Type::DefineData(const std::string& name, const Type* base, std::vector<FieldInfo> fields,
                             Factory factory)
{
   auto* type = new Type(name, TypeKind::DataObject, base);
   type->_fields.insert(type->_fields.end(), fields.begin(), fields.end());
   type->_factory = factory;
   return Register(type);
}

const Type& Type::DefineEnum(const std::string& name, std::vector<std::string> values)
{
   auto* type = new Type(name, TypeKind::Enum, nullptr);
   type->_enumValues = std::move(values);
   return Register(type);
}

const Type& Type::DefineManaged(const std::string& name, const Type* base, std::vector<FieldInfo> properties)
{
   auto* type = new Type(name, TypeKind::ManagedObject, base);
   type->_fields.insert(type->_fields.end(), properties.begin(), properties.end());
   return Register(type);
}

const Type& Type::ArrayOf(const Type& element)
{
   const std::string name = "ArrayOf" + element._name;
   {
      std::lock_guard<std::mutex> lock(RegistryMutex());
      // Register is not called here because it takes this same mutex; finding and inserting under
      // one lock gives two threads that ask for the same array one shared type, e.g. "ArrayOfint"
      // for int.
      if (auto it = Registry().find(name); it != Registry().end()) {
         return *it->second;
      }
      auto* type = new Type(name, TypeKind::Array, nullptr);
      type->_element = &element;
      Registry().emplace(name, type);
      return *type;
   }
}

const Type* Type::Find(const std::string& name)
{
   std::lock_guard<std::mutex> lock(RegistryMutex());
   auto it = Registry().find(name);
   return it != Registry().end() ? it->second : nullptr;
}

std::vector<const Type*> GetRegisteredTypes()
{
   std::lock_guard<std::mutex> lock(RegistryMutex());
   std::vector<const Type*> types;
   types.reserve(Registry().size());
   for (const auto& [name, type] : Registry()) {
      types.push_back(type);
   }
   return types;
}

} // namespace Orrery
