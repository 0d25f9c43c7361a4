#pragma once
// Process-wide unique managed object identifiers.

#include <string>

namespace Dr {

// prefix followed by the decimal value of one process-wide counter (starting at 0) that every
// call reads and increments atomically.
std::string UniqueMoid(const std::string& prefix);

} // namespace Dr
