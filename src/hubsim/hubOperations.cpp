// The operations clients start as tasks on virtual machines and folders, and what each changes in
// the inventory when its task succeeds.
#include <hubsim/hub.h>

#include "hubTasks.h"
#include "lists.h"

#include <cairn/datastore.h>
#include <cairn/host.h>
#include <cairn/virtualMachine.h>
#include <orrery/faults.h>

#include <nlohmann/json.hpp>

#include <tuple>

namespace HubSim {

using Basalt::Ref;

// Accepts only a reference to a served object of the given type and returns that object's own
// reference. Anything else, including a value that is not a reference or an unknown id, throws an
// InvalidArgument fault naming the parameter.
Ref<Orrery::MoRef> Hub::RequireArgument(Orrery::Any* value, const Orrery::Type& type, const char* name) const
{
   auto* ref = dynamic_cast<Orrery::MoRef*>(value);
   Ref<ServedObject> object = ref != nullptr ? Find(ref->GetId()) : nullptr;
   if (!object || !object->GetType().IsA(type)) {
      Ref<Orrery::Fault::InvalidArgument> fault(new Orrery::Fault::InvalidArgument);
      fault->SetFaultMessage(std::string(name) + " names no " + type.GetName());
      fault->SetInvalidProperty(name);
      throw Orrery::Fault::InvalidArgument::Exception(fault.Get());
   }
   return object->_GetRef();
}

// Virtual machines get the two power calls and relocation, and folders get machine registration;
// other types get nothing here. Each handler needs a logged-in session.
void Hub::ServeOperations(ServedObject& object)
{
   const std::string id = object._GetRef()->GetId();
   constexpr auto LoggedIn = CallGate::Access::LoggedIn;
   if (object.GetType().IsA(Cairn::VirtualMachine::StaticType())) {
      // Each power call starts a task of its kind whose effect, run when the task succeeds, writes
      // the new power state through SetProperty. The state is quoted because SetProperty parses
      // its text as JSON. The effect returns null, so any task result comes from the script.
      const std::tuple<const Orrery::MethodInfo*, const char*, const char*> powerChanges[] = {
         {&Cairn::VirtualMachine::PowerOnMethod(), PowerOnKind, R"("poweredOn")"},
         {&Cairn::VirtualMachine::PowerOffMethod(), PowerOffKind, R"("poweredOff")"},
      };
      for (const auto& [method, kind, state] : powerChanges) {
         object.Handle(*method, LoggedIn, [this, id, kind = std::string(kind), state = std::string(state)](Orrery::Arguments&) {
            return Ref<Orrery::Any>(_tasks->Start(kind, id, [this, id, state] {
               SetProperty(id, "runtime.powerState", state);
               return Ref<Orrery::Any>();
            }));
         });
      }
      object.Handle(Cairn::VirtualMachine::RelocateMethod(), LoggedIn,
                    [this, id](Orrery::Arguments& args) { return Ref<Orrery::Any>(StartRelocate(id, args)); });
   } else if (object.GetType().IsA(Cairn::Folder::StaticType())) {
      object.Handle(Cairn::Folder::RegisterMachineMethod(), LoggedIn,
                    [this, id](Orrery::Arguments& args) { return Ref<Orrery::Any>(StartRegister(id, args)); });
   }
}

Ref<Orrery::MoRef> Hub::StartRelocate(const std::string& vmId, Orrery::Arguments& args)
{
   // Arguments are checked before the task starts, so a bad host or datastore faults the call
   // itself. A null argument leaves that property alone, and a given datastore is written as a
   // list that WithItem makes from no earlier list.
   Ref<Orrery::MoRef> host = args.at(0) ? RequireArgument(args.at(0).Get(), Cairn::HostSystem::StaticType(), "host") : nullptr;
   Ref<Orrery::MoRef> datastore =
      args.at(1) ? RequireArgument(args.at(1).Get(), Cairn::Datastore::StaticType(), "datastore") : nullptr;
   return _tasks->Start(RelocateKind, vmId, [this, vmId, host, datastore] {
      if (host) {
         SetPropertyValue(vmId, "runtime.host", host.Get());
      }
      if (datastore) {
         SetPropertyValue(vmId, "datastore", WithItem(nullptr, Orrery::MoRef::StaticType(), datastore.Get()).Get());
      }
      return Ref<Orrery::Any>();
   });
}

Ref<Orrery::MoRef> Hub::StartRegister(const std::string& folderId, Orrery::Arguments& args)
{
   const std::string path = Orrery::Unbox<std::string>(args.at(0).Get());
   const std::string name = Orrery::Unbox<std::string>(args.at(1).Get());
   // An empty path or name faults the call before any task starts.
   if (path.empty() || name.empty()) {
      Orrery::ThrowFault<Orrery::Fault::InvalidArgument>("A machine is registered with a path and a name");
   }
   Ref<Orrery::MoRef> pool =
      args.at(2) ? RequireArgument(args.at(2).Get(), Cairn::ResourcePool::StaticType(), "pool") : nullptr;
   Ref<Orrery::MoRef> host = args.at(3) ? RequireArgument(args.at(3).Get(), Cairn::HostSystem::StaticType(), "host") : nullptr;
   // The new machine's properties are built now and carried into the effect as JSON text, with the
   // host and pool given by id.
   nlohmann::json properties = {
      {"config", {{"name", name}, {"version", "hw-13"}, {"template", false}, {"files", {{"vmPathName", path}}}}},
      {"runtime", {{"connectionState", "connected"}, {"powerState", "poweredOff"}}},
   };
   if (host) {
      properties["runtime"]["host"] = host->GetId();
   }
   if (pool) {
      properties["resourcePool"] = pool->GetId();
   }
   // On success the machine is added under the folder, a given pool gets its reference appended to
   // its vm list, and the new reference becomes the task result. If the effect throws, the task
   // ends in error instead of success.
   return _tasks->Start(RegisterKind, folderId, [this, folderId, name, pool, properties = properties.dump()] {
      const std::string vmId = AddObject(Cairn::VirtualMachine::StaticType().GetName(), folderId, name, properties);
      Ref<ServedObject> vm = Require(vmId);
      if (pool) {
         Ref<ServedObject> holder = Require(pool->GetId());
         holder->Set("vm", WithItem(holder->Get("vm").Get(), Orrery::MoRef::StaticType(), vm->_GetRef()).Get());
      }
      return Ref<Orrery::Any>(vm->_GetRef());
   });
}

} // namespace HubSim
