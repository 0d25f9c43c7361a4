#pragma once
// The Hub's root object: its service content names the fixed managers and says what the Hub is.

#include <orrery/dataType.h>
#include <orrery/stubAdapter.h>

namespace Cairn {

// What a Hub says about itself; productLineId is "hubd" for a Hub.
class AboutInfo : public Orrery::DataObject {
   ORRERY_DATA_CLASS(AboutInfo, Orrery::DataObject)
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   std::string GetFullName() const { return Orrery::ReadField<std::string>(this, "fullName"); }
   std::string GetVendor() const { return Orrery::ReadField<std::string>(this, "vendor"); }
   std::string GetVersion() const { return Orrery::ReadField<std::string>(this, "version"); }
   std::string GetBuild() const { return Orrery::ReadField<std::string>(this, "build"); }
   std::string GetApiType() const { return Orrery::ReadField<std::string>(this, "apiType"); }
   std::string GetApiVersion() const { return Orrery::ReadField<std::string>(this, "apiVersion"); }
   std::string GetProductLineId() const { return Orrery::ReadField<std::string>(this, "productLineId"); }
   std::string GetInstanceUuid() const { return Orrery::ReadField<std::string>(this, "instanceUuid"); }
};

class ServiceInstanceContent : public Orrery::DataObject {
   ORRERY_DATA_CLASS(ServiceInstanceContent, Orrery::DataObject)
   Orrery::MoRef* GetRootFolder() const { return Orrery::FieldAs<Orrery::MoRef>(this, "rootFolder"); }
   Orrery::MoRef* GetPropertyCollector() const { return Orrery::FieldAs<Orrery::MoRef>(this, "propertyCollector"); }
   Orrery::MoRef* GetSessionManager() const { return Orrery::FieldAs<Orrery::MoRef>(this, "sessionManager"); }
   Orrery::MoRef* GetTaskManager() const { return Orrery::FieldAs<Orrery::MoRef>(this, "taskManager"); }
   Orrery::MoRef* GetExtensionManager() const { return Orrery::FieldAs<Orrery::MoRef>(this, "extensionManager"); }
   Orrery::MoRef* GetAuthorizationManager() const
   {
      return Orrery::FieldAs<Orrery::MoRef>(this, "authorizationManager");
   }
   Orrery::MoRef* GetCustomizationSpecManager() const
   {
      return Orrery::FieldAs<Orrery::MoRef>(this, "customizationSpecManager");
   }
   AboutInfo* GetAbout() const { return Orrery::FieldAs<AboutInfo>(this, "about"); }
};

// Client stub of the service instance, served as "ServiceInstance"; properties "content" and
// "serverClock".
class ServiceInstance : public Orrery::Stub {
public:
   using Stub::Stub;
   static const Orrery::Type& StaticType();
   static const Orrery::MethodInfo& RetrieveServiceContentMethod();
   static const Orrery::MethodInfo& CurrentTimeMethod();

   // Answered without a session: a client reads it before it logs in.
   Basalt::Ref<ServiceInstanceContent> RetrieveContent();
   Basalt::System::DateTime CurrentTime();
};

} // namespace Cairn
