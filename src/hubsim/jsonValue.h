#pragma once
// Values of any registered type from JSON, driven by the type alone.

#include <orrery/any.h>
#include <orrery/moRef.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace HubSim {

// The reference for an object identifier; throws Basalt::NotFoundException for an unknown one.
using RefResolver = std::function<Basalt::Ref<Orrery::MoRef>(const std::string& moId)>;

// The value of declared type that json describes:
// - booleans, numbers and strings as themselves; dateTime as "2026-12-12T21:16:16Z"; an
//   enumeration as its value's name;
// - a reference as the object's identifier, or {"type": ..., "id": ...} for one outside the
//   inventory;
// - a data object as an object of its fields ("_type" names a subtype); an array as a list;
// - anyType as a boolean, number or string, or an object with "_type".
// null gives no value. Basalt::InvalidArgumentException names the offending place (where) when
// json does not fit the type.
Basalt::Ref<Orrery::Any> ValueFromJson(const nlohmann::json& json, const Orrery::Type& declared,
                                       const RefResolver& resolve, const std::string& where);

} // namespace HubSim
