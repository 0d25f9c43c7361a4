#pragma once
// The simulator's one kind of served object: the type's declared properties held as a bag of
// values, and methods answered by handlers. Inventory objects, managers and tasks are all this.

#include <orrery/method.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace HubSim {

// Decides whether a call may run (session, injected faults and delays); throws to refuse it.
class CallGate {
public:
   enum class Access { Anonymous, LoggedIn };
   virtual void BeforeCall(const Orrery::MethodInfo& method, Access access) = 0;

protected:
   ~CallGate() = default;
};

class ServedObject : public Orrery::ManagedObjectImpl, public Orrery::Invokable, public Basalt::ObjectImpl {
public:
   using Access = CallGate::Access;
   using Handler = std::function<Basalt::Ref<Orrery::Any>(Orrery::Arguments& args)>;

   // gate may be null: every call then runs.
   ServedObject(const Orrery::Type& type, std::string moId, CallGate* gate);

   const Orrery::Type& GetType() const override { return _type; }

   // The value at a dotted path; null when unset. Basalt::InvalidArgumentException when the path
   // names no property of the type.
   Basalt::Ref<Orrery::Any> Get(const std::string& path);
   // Assigns the value at a dotted path (null unsets it) and records a change for each leaf path
   // whose value is now different ("info" replaced with a new progress: "info.progress"); setting
   // the same value again records nothing. Data objects on the way are copied, never changed in
   // place: readers keep what they were given. Basalt::InvalidArgumentException for a path the type does not have;
   // Basalt::TypeMismatchException for a value of the wrong type.
   void Set(const std::string& path, Orrery::Any* value);
   // The declared type of the value at path; throws as Set does.
   const Orrery::Type& GetPathType(const std::string& path);
   // Reads of the top-level property name (and of every path below it) fail with a SystemError
   // carrying message, as a property the server cannot compute; an empty message ends that.
   // Basalt::InvalidArgumentException when the type has no such property.
   void FailReads(const std::string& name, const std::string& message);
   // Answers method (of this type or a base) with handler.
   void Handle(const Orrery::MethodInfo& method, Access access, Handler handler);

   void _Invoke(const Orrery::MethodInfo& method, Orrery::Arguments& args, Basalt::Ref<Orrery::Any>& result) override;

protected:
   bool _ReadProperty(const std::string& name, Basalt::Ref<Orrery::Any>& value) override;

private:
   struct Route {
      Access access;
      Handler handler;
   };
   Basalt::Ref<Orrery::Any> SetLocked(Orrery::Any* current, const Orrery::Type& declared, const std::string& path,
                                      size_t start, Orrery::Any* value);

   const Orrery::Type& _type;
   CallGate* const _gate;
   std::mutex _mutex;
   std::map<std::string, Basalt::Ref<Orrery::Any>> _properties;
   std::map<std::string, std::string> _failingReads; // property -> fault message
   std::map<const Orrery::MethodInfo*, Route> _routes;
};

} // namespace HubSim
