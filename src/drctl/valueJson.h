#pragma once
// Values of the Hub's API as JSON, for output that other programs read.

#include <orrery/any.h>

#include <nlohmann/json.hpp>

namespace DrCtl {

// null for no value; primitives as themselves (times and enumerations as their text); references
// as "type:id"; arrays as arrays; data objects as objects with "_type" and their set fields.
nlohmann::json ValueToJson(const Orrery::Any* value);

} // namespace DrCtl
