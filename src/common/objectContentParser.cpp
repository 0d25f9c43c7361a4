/*
 * Turns one ObjectContent from a property retrieval into a name-to-value map. The constructor logs
 * properties the server could not fetch and keeps the first value of any name that is repeated.
 * Find and the typed getters read only that map.
 */
#include <common/objectContentParser.h>

#include <common/formatterProxy.h>
#include <common/multiPropertyGetter.h>

#include <basalt/runTimeFailure.h>

namespace Dr {

using Basalt::Service::LogInternal;
namespace PC = Orrery::Core;

ObjectContentParser::ObjectContentParser(ObjectContent* objectContent, Basalt::Service::Logger* logger)
   : _content(objectContent), _logger(logger)
{
   BASALT_ASSERT(objectContent != 0);
   Orrery::DataArray* missing = objectContent->GetMissingSet();
   if (missing != nullptr && missing->GetLength() != 0) {
      LogInternal(logger, 4, "Failed to retrieve properties of '%1':\n%2", IdOf(GetObjectRef()), OrreryFormatterProxy(missing));
   }
   for (auto* prop : PC::ItemsOf<PC::PropertyCollector::DynamicProperty>(objectContent->GetPropSet())) {
      // emplace keeps the first value, so a duplicate is logged and dropped.
      if (!_props.emplace(prop->GetName(), prop->GetVal()).second) {
         LogInternal(logger, 4, "Received duplicate property '%1' for object '%2'", prop->GetName(), IdOf(GetObjectRef()));
      }
   }
   LogInternal(logger, 7, "Found %1 properties for object '%2'", _props.size(), IdOf(GetObjectRef()));
}

Orrery::Any* ObjectContentParser::Find(const std::string& name) const
{
   auto found = _props.find(name);
   if (found == _props.end()) {
      LogInternal(_logger.Get(), 7, "Property '%1' not found for object '%2'", name, IdOf(GetObjectRef()));
      return nullptr;
   }
   return found->second.Get();
}

// out is cleared first, so a false return leaves it empty. False means either that the property is
// absent or that its value is not a boxed string.
bool ObjectContentParser::GetString(const std::string& name, std::string& out) const
{
   out.clear();
   auto* value = dynamic_cast<Orrery::Boxed<std::string>*>(Find(name));
   if (value == nullptr) {
      return false;
   }
   out = value->GetValue();
   return true;
}

} // namespace Dr
