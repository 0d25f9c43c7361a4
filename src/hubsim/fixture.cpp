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

#include <cairn/environmentBrowser.h>
#include <orrery/dataType.h>

#include <basalt/exception.h>

#include <fstream>
#include <sstream>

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
      std::ifstream file(options.fixtureFile);
      if (!file) {
         throw Basalt::InvalidArgumentException("Cannot read the fixture " + options.fixtureFile);
      }
      std::ostringstream content;
      content << file.rdbuf();
      text = content.str();
   }
   if (text.empty()) {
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

} // namespace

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
      const std::string& id = object->_GetRef()->GetId();
      for (const auto& [name, value] : fixture["objects"][id].items()) {
         if (name == "type") {
            continue;
         }
         if (name == "descriptors" && object->GetType().IsA(Cairn::EnvironmentBrowser::StaticType())) {
            Ref<Orrery::Any> descriptors = ValueFromJson(
               value, Orrery::Type::ArrayOf(Cairn::Vm::ConfigOptionDescriptor::StaticType()), resolve, id + ".descriptors");
            object->Handle(Cairn::EnvironmentBrowser::QueryConfigOptionDescriptorMethod(), Access::LoggedIn,
                           [descriptors](Orrery::Arguments&) { return descriptors; });
            continue;
         }
         const Orrery::Type* declared = nullptr;
         try {
            declared = &object->GetPathType(name);
         } catch (const Basalt::InvalidArgumentException& e) {
            throw Basalt::InvalidArgumentException(id + ": " + e.what());
         }
         object->Set(name, ValueFromJson(value, *declared, resolve, id + "." + name).Get());
      }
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
