/*
 * Keeps a process-wide registry of method descriptions by owner type and name, and dispatches
 * calls to managed objects. DefineMethod adds an entry; FindMethod searches a type and then its
 * bases; GetDeclaredMethods lists a type's own. Dispatch looks the object up on the server, checks
 * that it can run a method of that owner, invokes it inside an ActivationScope and materialises
 * the result unless the caller keeps it lazy.
 */
#include <orrery/method.h>

#include <orrery/faults.h>
#include <orrery/lazyArray.h>
#include <orrery/registry.h>

#include <basalt/exception.h>

#include <map>
#include <memory>
#include <mutex>

namespace Orrery {

namespace {

// Each MethodInfo is held by unique_ptr, so the references DefineMethod returns stay valid as the
// maps grow.
struct MethodRegistry {
   std::mutex mutex;
   // By owner type, then by name. Entries never move once made.
   std::map<const Type*, std::map<std::string, std::unique_ptr<MethodInfo>>> methods;
};

MethodRegistry& Registry()
{
   // Allocated and never deleted, so the registry remains usable by code that runs during static
   // destruction.
   static auto* registry = new MethodRegistry;
   return *registry;
}

} // namespace

const MethodInfo& DefineMethod(const Type& owner, std::string name, std::vector<ParamInfo> params,
                               const Type* result)
{
   MethodRegistry& registry = Registry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   auto& methods = registry.methods[&owner];
   // The name is copied into the MethodInfo here before it is moved into the map key below.
   auto info = std::make_unique<MethodInfo>(MethodInfo{name, &owner, std::move(params), result});
   auto inserted = methods.emplace(std::move(name), std::move(info));
   // The same name under another owner is allowed; on a derived type it hides the base's in
   // FindMethod.
   if (!inserted.second) {
      throw Basalt::AlreadyExistsException("Method already defined: " + owner.GetName() + "." +
                                           inserted.first->first);
   }
   return *inserted.first->second;
}

const MethodInfo* FindMethod(const Type& type, const std::string& name)
{
   MethodRegistry& registry = Registry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   // The type itself is searched before its bases, and the first match wins, so a derived method
   // shadows a base method of the same name.
   for (const Type* t = &type; t != nullptr; t = t->GetBase()) {
      auto owner = registry.methods.find(t);
      if (owner == registry.methods.end()) {
         continue;
      }
      auto method = owner->second.find(name);
      if (method != owner->second.end()) {
         return method->second.get();
      }
   }
   return nullptr;
}

// Inherited methods are not included; the list comes out in name order, as std::map iterates.
std::vector<const MethodInfo*> GetDeclaredMethods(const Type& type)
{
   MethodRegistry& registry = Registry();
   std::lock_guard<std::mutex> lock(registry.mutex);
   std::vector<const MethodInfo*> declared;
   if (auto owner = registry.methods.find(&type); owner != registry.methods.end()) {
      for (const auto& [name, method] : owner->second) {
         declared.push_back(method.get());
      }
   }
   return declared;
}

void ThrowManagedObjectNotFound(const std::string& moType, const std::string& moId)
{
   Basalt::Ref<Fault::ManagedObjectNotFound> fault(new Fault::ManagedObjectNotFound);
   // The fault names the missing object by type and id; this function always throws.
   fault->SetObj(Basalt::Ref<MoRef>(new MoRef(moType, moId)).Get());
   fault->SetFaultMessage("The object '" + moId + "' has already been deleted or has not been completely created");
   throw Fault::ManagedObjectNotFound::Exception(fault.Get());
}

Basalt::Ref<Any> Dispatch(AdapterServer& server, Session* session, const std::string& moId,
                          const MethodInfo& method, Arguments& args)
{
   // The Activation lives until this overload returns, outliving the scope the other overload
   // opens.
   const Basalt::Ref<Activation> activation(new Activation(session));
   return Dispatch(server, *activation, moId, method, args);
}

Basalt::Ref<Any> Dispatch(AdapterServer& server, Activation& activation, const std::string& moId,
                          const MethodInfo& method, Arguments& args, LazyResult lazy)
{
   Basalt::Ref<ManagedObject> object;
   if (!server.LookupObject(moId, object)) {
      ThrowManagedObjectNotFound(method.owner->GetName(), moId);
   }
   auto* invokable = dynamic_cast<Invokable*>(object.Get());
   // Both checks must pass: an object that cannot be invoked, or whose type is neither the owner
   // nor derived from it, is refused as an invalid "_this".
   if (invokable == nullptr || !object->GetType().IsA(*method.owner)) {
      Basalt::Ref<Fault::InvalidArgument> fault(new Fault::InvalidArgument);
      fault->SetInvalidProperty("_this");
      fault->SetFaultMessage("The object '" + moId + "' has no method " + method.name);
      fault->Throw();
   }
   // The activation is current only while _Invoke runs.
   ActivationScope scope(activation);
   Basalt::Ref<Any> result;
   invokable->_Invoke(method, args, result);
   return lazy == LazyResult::Keep ? result : Materialise(result.Get());
}

} // namespace Orrery
