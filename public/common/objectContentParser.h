#pragma once
// The properties of one object content that a caller already holds, indexed by path.

#include <basalt/logger.h>
#include <orrery/core/propertyCollector.h>

#include <map>
#include <string>

namespace Dr {

class ObjectContentParser {
public:
   using ObjectContent = Orrery::Core::PropertyCollector::ObjectContent;

   // The first of two equal paths wins; the second is logged.
   ObjectContentParser(ObjectContent* objectContent, Basalt::Service::Logger* logger);

   Orrery::MoRef* GetObjectRef() const { return _content->GetObj(); }
   bool Has(const std::string& name) const { return _props.count(name) != 0; }
   // True and the string when the property came with a string value.
   bool GetString(const std::string& name, std::string& out) const;
   // True and the value when the property came and is a T; a property that did not come is
   // logged at level 7.
   template <typename T>
   bool Get(const std::string& name, T*& out) const
   {
      out = dynamic_cast<T*>(Find(name));
      return out != nullptr;
   }

private:
   Orrery::Any* Find(const std::string& name) const;

   std::map<std::string, Basalt::Ref<Orrery::Any>> _props;
   Basalt::Ref<ObjectContent> _content;
   Basalt::Ref<Basalt::Service::Logger> _logger;
};

} // namespace Dr
