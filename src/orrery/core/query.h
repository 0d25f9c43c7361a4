#pragma once
// A filter spec checked and compiled once: which objects it reaches on a server and which of their
// properties it reports.

#include <orrery/adapterServer.h>
#include <orrery/core/propertyCollector.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Orrery::Core {

// The outcome of reading one property: a value (null when unset) or the fault the read raised.
struct Reading {
   Basalt::Ref<Any> value;
   Basalt::Ref<MethodFault> fault;
};

// Reads path of object. An object that is no property provider, or a path it cannot resolve (an
// unset data object on the way), reads as unset; a read that throws gives its fault.
Reading ReadProperty(ManagedObject& object, const std::string& path);

// Appends item to array, making the array (of elementType) first if it is null.
void AppendTo(Basalt::Ref<DataArray>& array, const Type& elementType, Any* item);

// The change version of object; 0 for one that is no property provider.
uint64_t GetObjectVersion(ManagedObject& object);

[[noreturn]] void ThrowInvalidArgument(const std::string& argument, const std::string& message);

// ManagedObjectNotFound naming obj.
Basalt::Ref<MethodFault> MakeNotFoundFault(MoRef* obj);

// Whether a change recorded at changed touches the property at path: the same path, one inside
// it, or one that holds it.
bool Touches(const std::string& changed, const std::string& path);

class Query {
public:
   // Throws InvalidProperty for a path that names nothing its type declares and InvalidArgument for
   // an unknown type, a missing starting object reference or a selection that names no traversal.
   explicit Query(const PropertyCollector::FilterSpec& spec);
   Query(const Query&) = delete;
   Query& operator=(const Query&) = delete;
   ~Query();

   // An object the walk reached.
   struct Visit {
      Basalt::Ref<ManagedObject> object;
      Basalt::Ref<MoRef> ref;
      uint64_t version;                   // the object's change version when first reached
      bool selected = false;              // reached other than through skip
      std::vector<std::string> traversed; // properties followed from it
   };
   struct Reach {
      std::vector<Visit> visits; // in the order they were reached
      std::vector<Basalt::Ref<MoRef>> missing; // starting objects not served
      std::unordered_set<std::string> unserved; // objects a followed property names that are not served
   };
   Reach Walk(AdapterServer& server) const;
   // The first starting object that server does not serve, or null.
   MoRef* FindUnservedStart(AdapterServer& server) const;

   // The properties reported for an object of type, in spec order; null when no property spec
   // takes the type (the object is then not reported at all). Worked out once per type.
   const std::vector<std::string>* GetReportedPaths(const Type& type) const;

private:
   struct Traversal;
   struct Start;
   struct Properties;
   class Compiler;
   class Walker;

   std::vector<std::unique_ptr<Traversal>> _traversals;
   std::vector<Start> _starts;
   std::vector<Properties> _properties;
   // Reported paths by type; entries are made once and never change, so they can be handed out.
   mutable std::mutex _reportedMutex;
   mutable std::unordered_map<const Type*, std::unique_ptr<const std::vector<std::string>>> _reported;
};

} // namespace Orrery::Core
