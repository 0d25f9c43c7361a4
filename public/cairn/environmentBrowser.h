#pragma once
// What virtual hardware a compute resource's hosts can run.

#include <orrery/dataType.h>
#include <orrery/stubAdapter.h>

namespace Cairn {

namespace Vm {

// One virtual hardware version ("hw-13") and the hosts that support it.
class ConfigOptionDescriptor : public Orrery::DataObject {
   ORRERY_DATA_CLASS(ConfigOptionDescriptor, Orrery::DataObject)
   std::string GetKey() const { return Orrery::ReadField<std::string>(this, "key"); }
   // Host references; null when no host is named.
   Orrery::DataArray* GetHost() const { return Orrery::FieldAs<Orrery::DataArray>(this, "host"); }
   bool IsCreateSupported() const { return Orrery::ReadField<bool>(this, "createSupported"); }
   bool IsDefaultConfigOption() const { return Orrery::ReadField<bool>(this, "defaultConfigOption"); }
};

} // namespace Vm

class EnvironmentBrowser : public Orrery::Stub {
public:
   using Stub::Stub;
   static const Orrery::Type& StaticType();
   static const Orrery::MethodInfo& QueryConfigOptionDescriptorMethod();

   // Every hardware version that some host of the compute resource supports; never null.
   Basalt::Ref<Orrery::DataArray> QueryConfigOptionDescriptor();
};

} // namespace Cairn
