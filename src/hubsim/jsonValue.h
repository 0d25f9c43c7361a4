#pragma once
// Values of any registered type from JSON, driven by the type alone.

#include <orrery/any.h>
#include <orrery/moRef.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace HubSim {

// Arrays and objects nest this deep at most. Readers of nested values recurse once per level, and
// each level also lengthens the place names they carry: a hostile text must not exhaust the stack
// or make memory grow with the square of its length.
constexpr int MaxJsonDepth = 64;

// text as JSON. Basalt::InvalidArgumentException, beginning with what, when it is not JSON or
// nests deeper than MaxJsonDepth.
nlohmann::json ParseJson(const std::string& text, const std::string& what);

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
