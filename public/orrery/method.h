#pragma once
// Methods of managed types: what a call carries, how a served object answers one, and the one
// dispatch path that both the SOAP server and in-process adapters use.

#include <orrery/adapterServer.h>
#include <orrery/activation.h>
#include <orrery/managedObject.h>

#include <string>
#include <vector>

namespace Orrery {

struct ParamInfo {
   std::string name;
   const Type* type;
   bool optional;
};

// Made once by DefineMethod and kept for the life of the process.
struct MethodInfo {
   std::string name;  // the wire name, e.g. "RetrieveContents"
   const Type* owner; // the managed type that declares it
   std::vector<ParamInfo> params;
   const Type* result; // null when the method returns nothing
};

// One value per parameter, in order; null for an absent optional one.
using Arguments = std::vector<Basalt::Ref<Any>>;

// Registers a method of a managed type. Defining the same name twice on one type is an error.
const MethodInfo& DefineMethod(const Type& owner, std::string name, std::vector<ParamInfo> params,
                               const Type* result);
// The method of this name on type or on one of its bases, or null.
const MethodInfo* FindMethod(const Type& type, const std::string& name);

// A served object that answers calls by method.
class Invokable : public virtual ManagedObject {
public:
   // Runs method; result stays null for a method that returns nothing. Faults are thrown as their
   // own exception types.
   virtual void _Invoke(const MethodInfo& method, Arguments& args, Basalt::Ref<Any>& result) = 0;
};

// Throws ManagedObjectNotFound naming the object (moType, moId).
[[noreturn]] void ThrowManagedObjectNotFound(const std::string& moType, const std::string& moId);

// Calls method on the object served under moId, under an activation that carries session (which
// may be null), and restores the thread's previous activation afterwards.
// Faults: ManagedObjectNotFound naming the object when nothing is served under moId;
// InvalidArgument when the object cannot answer the method (not invokable, or its type does not
// have the method); whatever the method throws.
Basalt::Ref<Any> Dispatch(AdapterServer& server, Session* session, const std::string& moId,
                          const MethodInfo& method, Arguments& args);
// What Dispatch hands out when the method answers with a lazy array (see LazyArray): the array
// its items make, which every in-process caller expects, or the lazy array itself for a caller
// that writes the items out one at a time (under the call's activation: they are read then).
enum class LazyResult { Materialise, Keep };
// The same under an activation the caller made, which it may abandon while the call runs.
Basalt::Ref<Any> Dispatch(AdapterServer& server, Activation& activation, const std::string& moId,
                          const MethodInfo& method, Arguments& args, LazyResult lazy = LazyResult::Materialise);

} // namespace Orrery
