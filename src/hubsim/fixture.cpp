// Loading the Hub's inventory from its JSON fixture:
//
// {
//   "rootFolder": "folder-1",
//   "objects": {
//     "folder-1": {"type": "Folder", "name": "Root", "childEntity": ["datacenter-1"]},
//     "browser-1": {"type": "EnvironmentBrowser", "descriptors": [{"key": "hw-13", ...}]},
//     ...
//   }
// }
//
// Every key of an object other than "type" (and "descriptors" of environment browsers) is a
// property of its managed type, converted by the property's declared type. "parent" may be left
// out: it is filled in from the object that lists the child in a containment property.
#include <hubsim/hub.h>

#include "jsonValue.h"
#include "lists.h"

#include <cairn/environmentBrowser.h>
#include <orrery/dataType.h>

#include <basalt/exception.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

namespace HubSim {

using Basalt::Ref;
using nlohmann::json;

namespace {

// The properties through which an object of a type contains others: their parent is the holder.
const std::pair<const char*, const char*> ContainmentProperties[] = {
   {"cairn.Folder", "childEntity"},        {"cairn.Datacenter", "vmFolder"},
   {"cairn.Datacenter", "hostFolder"},     {"cairn.Datacenter", "datastoreFolder"},
   {"cairn.Datacenter", "networkFolder"},  {"cairn.ComputeResource", "host"},
   {"cairn.ComputeResource", "resourcePool"}, {"cairn.ResourcePool", "resourcePool"},
};

json ReadFixture(const HubOptions& options)
{
   std::string text = options.fixtureJson;
   if (text.empty() && !options.fixtureFile.empty()) {
      // A directory opens as a stream too, and read as nothing it used to give the default inventory.
      std::error_code error;
      std::ifstream file;
      if (std::filesystem::is_regular_file(options.fixtureFile, error)) {
         file.open(options.fixtureFile);
      }
      if (!file.is_open()) {
         throw Basalt::InvalidArgumentException("Cannot read the fixture " + options.fixtureFile + ": not a readable file");
      }
      std::ostringstream content;
      content << file.rdbuf();
      text = content.str();
   } else if (text.empty()) {
      text = DefaultInventory();
   }
   json fixture = ParseJson(text, "The fixture");
   if (!fixture.is_object() || !fixture["objects"].is_object() || !fixture["rootFolder"].is_string()) {
      throw Basalt::InvalidArgumentException("The fixture needs \"rootFolder\" and \"objects\"");
   }
   return fixture;
}

const Orrery::Type& ManagedTypeNamed(const std::string& name, const std::string& id)
{
   for (const std::string& candidate : {name, "cairn." + name}) {
      const Orrery::Type* type = Orrery::Type::Find(candidate);
      if (type != nullptr && type->GetKind() == Orrery::TypeKind::ManagedObject) {
         return *type;
      }
   }
   throw Basalt::InvalidArgumentException(id + ": no managed type " + name);
}

// Items of a reference or a list of references.
std::vector<Orrery::MoRef*> RefsIn(Orrery::Any* value)
{
   if (auto* ref = dynamic_cast<Orrery::MoRef*>(value)) {
      return {ref};
   }
   std::vector<Orrery::MoRef*> refs;
   if (auto* list = dynamic_cast<Orrery::DataArray*>(value)) {
      for (size_t i = 0; i < list->GetLength(); ++i) {
         if (auto* ref = dynamic_cast<Orrery::MoRef*>(list->GetItem(i))) {
            refs.push_back(ref);
         }
      }
   }
   return refs;
}

// Every key of description but "type" is a property of the object (or the descriptors an
// environment browser answers).
void SetProperties(ServedObject& object, const json& description, const RefResolver& resolve)
{
   const std::string& id = object._GetRef()->GetId();
   for (const auto& [name, value] : description.items()) {
      if (name == "type") {
         continue;
      }
      if (name == "descriptors" && object.GetType().IsA(Cairn::EnvironmentBrowser::StaticType())) {
         Ref<Orrery::Any> descriptors = ValueFromJson(
            value, Orrery::Type::ArrayOf(Cairn::Vm::ConfigOptionDescriptor::StaticType()), resolve, id + ".descriptors");
         object.Handle(Cairn::EnvironmentBrowser::QueryConfigOptionDescriptorMethod(), ServedObject::Access::LoggedIn,
                       [descriptors](Orrery::Arguments&) { return descriptors; });
         continue;
      }
      const Orrery::Type* declared = nullptr;
      try {
         declared = &object.GetPathType(name);
      } catch (const Basalt::InvalidArgumentException& e) {
         throw Basalt::InvalidArgumentException(id + ": " + e.what());
      }
      object.Set(name, ValueFromJson(value, *declared, resolve, id + "." + name).Get());
   }
}

// The list property of a parent that holds children of a type, or null when it holds none.
const char* HoldingProperty(const Orrery::Type& parent, const Orrery::Type& child)
{
   const std::tuple<const char*, const char*, const char*> holders[] = {
      {"cairn.Folder", "cairn.ManagedEntity", "childEntity"},
      {"cairn.ComputeResource", "cairn.HostSystem", "host"},
      {"cairn.ResourcePool", "cairn.ResourcePool", "resourcePool"},
   };
   for (const auto& [parentType, childType, property] : holders) {
      if (parent.IsA(*Orrery::Type::Find(parentType)) && child.IsA(*Orrery::Type::Find(childType))) {
         return property;
      }
   }
   return nullptr;
}

// "vm" for "cairn.VirtualMachine", as the fixture names its objects; else the type's own name.
std::string IdPrefix(const Orrery::Type& type)
{
   const std::pair<const char*, const char*> prefixes[] = {
      {"cairn.VirtualMachine", "vm"},       {"cairn.ResourcePool", "pool"},
      {"cairn.ClusterComputeResource", "cluster"}, {"cairn.ComputeResource", "compute"},
      {"cairn.HostSystem", "host"},
   };
   for (const auto& [typeName, prefix] : prefixes) {
      if (type.GetName() == typeName) {
         return prefix;
      }
   }
   std::string name = type.GetName().substr(type.GetName().find('.') + 1);
   std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
   return name;
}

} // namespace

std::string Hub::AddObject(const std::string& typeName, const std::string& parentId, const std::string& name,
                           const std::string& propertiesJson)
{
   const Orrery::Type& type = ManagedTypeNamed(typeName, name);
   Ref<ServedObject> parent = Require(parentId);
   const char* holding = HoldingProperty(parent->GetType(), type);
   if (holding == nullptr) {
      throw Basalt::InvalidArgumentException(parentId + " holds no " + type.GetName());
   }
   json properties = propertiesJson.empty() ? json::object() : ParseJson(propertiesJson, "The properties of " + name);
   if (!properties.is_object()) {
      throw Basalt::InvalidArgumentException("The properties of " + name + " must be a JSON object");
   }
   properties["name"] = name;
   properties["parent"] = parentId;

   std::lock_guard<std::mutex> lock(_mutex);
   std::string id;
   for (uint64_t number = 1; id.empty() || Find(id); ++number) {
      id = IdPrefix(type) + "-" + std::to_string(number);
   }
   Ref<ServedObject> object(new ServedObject(type, id, this));
   // Complete before it is served and listed: a filter that follows the parent's list reads
   // every property at once.
   SetProperties(*object, properties, [this](const std::string& moId) { return Ref<Orrery::MoRef>(Require(moId)->_GetRef()); });
   ServeOperations(*object);
   _server.RegisterObject(object.Get());
   _inventoryIds.push_back(id);
   parent->Set(holding, WithItem(parent->Get(holding).Get(), Orrery::MoRef::StaticType(), object->_GetRef()).Get());
   return id;
}

void Hub::LoadFixture(const HubOptions& options)
{
   const json fixture = ReadFixture(options);
   std::vector<Ref<ServedObject>> objects;
   for (const auto& [id, description] : fixture["objects"].items()) {
      if (!description.is_object() || !description.contains("type") || !description["type"].is_string()) {
         throw Basalt::InvalidArgumentException(id + ": an object with a \"type\" is expected");
      }
      objects.push_back(Serve(ManagedTypeNamed(description["type"].get<std::string>(), id), id));
      _inventoryIds.push_back(id);
   }
   const RefResolver resolve = [this](const std::string& id) { return Ref<Orrery::MoRef>(Require(id)->_GetRef()); };
   for (const Ref<ServedObject>& object : objects) {
      SetProperties(*object, fixture["objects"][object->_GetRef()->GetId()], resolve);
      ServeOperations(*object);
   }
   for (const Ref<ServedObject>& holder : objects) {
      for (const auto& [typeName, property] : ContainmentProperties) {
         if (!holder->GetType().IsA(*Orrery::Type::Find(typeName))) {
            continue;
         }
         for (Orrery::MoRef* child : RefsIn(holder->Get(property).Get())) {
            Ref<ServedObject> object = Find(child->GetId());
            if (object && !object->Get("parent")) {
               object->Set("parent", holder->_GetRef());
            }
         }
      }
   }
   _rootFolderId = fixture["rootFolder"].get<std::string>();
   Require(_rootFolderId);
}

} // namespace HubSim
