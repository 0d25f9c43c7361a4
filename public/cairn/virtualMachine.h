#pragma once
// Virtual machines and templates: configuration (files, template flag) and runtime (host, power).

#include <cairn/inventory.h>

namespace Cairn {

class MachineFiles : public Orrery::DataObject {
   ORRERY_DATA_CLASS(MachineFiles, Orrery::DataObject)
   // "[datastore] folder/name.cfg".
   std::string GetVmPathName() const { return Orrery::ReadField<std::string>(this, "vmPathName"); }
};

class MachineConfig : public Orrery::DataObject {
   ORRERY_DATA_CLASS(MachineConfig, Orrery::DataObject)
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   bool IsTemplate() const { return Orrery::ReadField<bool>(this, "template"); }
   std::string GetVersion() const { return Orrery::ReadField<std::string>(this, "version"); }
   MachineFiles* GetFiles() const { return Orrery::FieldAs<MachineFiles>(this, "files"); }
};

class MachineRuntime : public Orrery::DataObject {
   ORRERY_DATA_CLASS(MachineRuntime, Orrery::DataObject)
   // "connected", "disconnected", "orphaned", "inaccessible", "invalid".
   static const Orrery::Type& ConnectionStateType();
   // "poweredOff", "poweredOn", "suspended".
   static const Orrery::Type& PowerStateType();
   Orrery::MoRef* GetHost() const { return Orrery::FieldAs<Orrery::MoRef>(this, "host"); }
   std::string GetPowerState() const { return Orrery::ReadEnumField(this, "powerState"); }
};

// "config", "runtime", "resourcePool" (unset for a template), "datastore", "network",
// "environmentBrowser". Each operation starts a Hub task and returns its reference at once; the
// task's information tells how it ends.
class VirtualMachine : public ManagedEntity {
public:
   using ManagedEntity::ManagedEntity;
   static const Orrery::Type& StaticType();
   static const Orrery::MethodInfo& PowerOnMethod();
   static const Orrery::MethodInfo& PowerOffMethod();
   static const Orrery::MethodInfo& RelocateMethod();

   Basalt::Ref<Orrery::MoRef> PowerOn();
   Basalt::Ref<Orrery::MoRef> PowerOff();
   // To another host, datastore or both; a null one stays as it is.
   Basalt::Ref<Orrery::MoRef> Relocate(Orrery::MoRef* host, Orrery::MoRef* datastore);
};

} // namespace Cairn
