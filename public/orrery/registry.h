#pragma once
// Walking the registries of types and methods, for what describes a whole API (its WSDL). Calls
// go by the lookups of type.h and method.h instead.

#include <orrery/method.h>
#include <orrery/type.h>

#include <vector>

namespace Orrery {

// Every type registered so far, by name.
std::vector<const Type*> GetRegisteredTypes();
// The methods type itself declares (not those of its bases), by name.
std::vector<const MethodInfo*> GetDeclaredMethods(const Type& type);

} // namespace Orrery
