#pragma once
// Lists held in properties are values like any other: a change makes a new list.

#include <orrery/dataArray.h>
#include <orrery/moRef.h>

#include <string>

namespace HubSim {

// list (an array, or null) with item appended.
Basalt::Ref<Orrery::DataArray> WithItem(const Orrery::Any* list, const Orrery::Type& element, Orrery::Any* item);
// list without the references to moId; null when it held none.
Basalt::Ref<Orrery::DataArray> WithoutRef(const Orrery::Any* list, const std::string& moId);

} // namespace HubSim
