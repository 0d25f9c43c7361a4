#include <orrery/dataType.h>

#include <basalt/exception.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace Orrery {

namespace {

struct PropertyTable {
   std::mutex mutex;
   std::map<const Type*, std::vector<FieldInfo>> properties;
};

// Lives as long as the process, like the types it describes.
PropertyTable& Properties()
{
   static auto* table = new PropertyTable;
   return *table;
}

} // namespace

void DeclareProperties(const Type& managed, std::vector<FieldInfo> properties)
{
   PropertyTable& table = Properties();
   std::lock_guard<std::mutex> lock(table.mutex);
   // Once per type: lookups hand out pointers into the list.
   if (!table.properties.emplace(&managed, std::move(properties)).second) {
      throw Basalt::AlreadyExistsException("Properties already declared: " + managed.GetName());
   }
}

const FieldInfo* FindProperty(const Type& managed, const std::string& name)
{
   PropertyTable& table = Properties();
   std::lock_guard<std::mutex> lock(table.mutex);
   for (const Type* type = &managed; type != nullptr; type = type->GetBase()) {
      auto it = table.properties.find(type);
      if (it == table.properties.end()) {
         continue;
      }
      for (const FieldInfo& property : it->second) {
         if (property.name == name) {
            return &property;
         }
      }
   }
   return nullptr;
}

std::vector<FieldInfo> GetProperties(const Type& managed)
{
   std::vector<const Type*> chain;
   for (const Type* type = &managed; type != nullptr; type = type->GetBase()) {
      chain.insert(chain.begin(), type);
   }
   PropertyTable& table = Properties();
   std::lock_guard<std::mutex> lock(table.mutex);
   std::vector<FieldInfo> all;
   for (const Type* type : chain) {
      auto it = table.properties.find(type);
      if (it != table.properties.end()) {
         all.insert(all.end(), it->second.begin(), it->second.end());
      }
   }
   return all;
}

const Type& DefineManagedType(const std::string& name, const Type* base, std::vector<FieldInfo> properties)
{
   const Type& type = Type::DefineManaged(name, base);
   DeclareProperties(type, std::move(properties));
   return type;
}

std::string ReadEnumField(const DataObject* data, const std::string& name)
{
   auto* value = dynamic_cast<const EnumValue*>(data->GetField(name));
   return value != nullptr ? value->GetName() : std::string();
}

Basalt::Ref<Any> MakeEnumValue(const Type& type, const std::string& valueName)
{
   const auto& names = type.GetEnumValues();
   auto it = std::find(names.begin(), names.end(), valueName);
   if (it == names.end()) {
      return nullptr;
   }
   return Basalt::Ref<Any>(new EnumValue(type, static_cast<int>(it - names.begin())));
}

void WriteEnumField(DataObject* data, const std::string& name, const std::string& valueName)
{
   const int index = data->GetType().FindField(name);
   if (index < 0) {
      throw Basalt::InvalidArgumentException("Type " + data->GetType().GetName() + " has no field " + name);
   }
   const Type& type = *data->GetType().GetFields()[static_cast<size_t>(index)].type;
   Basalt::Ref<Any> value = MakeEnumValue(type, valueName);
   if (!value) {
      throw Basalt::InvalidArgumentException(type.GetName() + " has no value " + valueName);
   }
   data->SetField(name, value.Get());
}

} // namespace Orrery
