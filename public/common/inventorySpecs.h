#pragma once
// Builders of property-collector specs that take the managed types themselves, so that a type
// name the registry does not know cannot be written.

#include <orrery/core/propertyCollector.h>

#include <string>
#include <vector>

namespace Dr::InventorySpecs {

using SelectionSpecs = std::vector<Basalt::Ref<Orrery::Core::PropertyCollector::SelectionSpec>>;

// "<type name>.<path>": the name a traversal spec goes by.
template <typename Managed>
std::string TraversalName(const std::string& path)
{
   return Managed::StaticType().GetName() + "." + path;
}

// From a Managed object along path, selecting what it reaches, then selectSet there.
template <typename Managed>
Basalt::Ref<Orrery::Core::PropertyCollector::SelectionSpec> Traverse(const std::string& path,
                                                                       const SelectionSpecs& selectSet = {})
{
   return new Orrery::Core::PropertyCollector::TraversalSpec(TraversalName<Managed>(path),
                                                             Managed::StaticType().GetName(), path, false, selectSet);
}

// A reference to the traversal spec of that type and path elsewhere in the same filter spec.
template <typename Managed>
Basalt::Ref<Orrery::Core::PropertyCollector::SelectionSpec> Select(const std::string& path)
{
   return new Orrery::Core::PropertyCollector::SelectionSpec(TraversalName<Managed>(path));
}

template <typename Managed>
Basalt::Ref<Orrery::Core::PropertyCollector::PropertySpec> Properties(const std::vector<std::string>& paths)
{
   return new Orrery::Core::PropertyCollector::PropertySpec(Managed::StaticType().GetName(), paths);
}

// Every object spec is selected itself (skip false).
inline Basalt::Ref<Orrery::Core::PropertyCollector::ObjectSpec> Start(Orrery::MoRef* obj,
                                                                       const SelectionSpecs& selectSet = {})
{
   return new Orrery::Core::PropertyCollector::ObjectSpec(obj, false, selectSet);
}

} // namespace Dr::InventorySpecs
