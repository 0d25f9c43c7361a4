#pragma once
// The text form of any value, for logs and diagnostics.

#include <orrery/any.h>

#include <string>

namespace Orrery {

// A data object prints as "(type) {" with one "name = value," line per field and "}", nested
// objects indented by three spaces; strings in double quotes; references as 'type:id'; an
// unset field as <unset>; a null value as "<unset>".
std::string FormatObject(const Any* value);

} // namespace Orrery
