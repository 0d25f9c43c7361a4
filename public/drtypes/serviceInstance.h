/*
 * A client calls RetrieveContent on the ServiceInstance stub and gets back a
 * ServiceInstanceContent. Its about field is an AboutInfo that describes the server, and its other
 * fields are references to further managed objects of the server. Each data class reads every
 * field through its own name string, so each getter's string is the key the value is looked up by.
 */
#pragma once
// A DR server's root object, served as "DrServiceInstance", and what its content names.

#include <orrery/dataType.h>
#include <orrery/stubAdapter.h>

namespace Dr {

// What a DR server says about itself.
class AboutInfo : public Orrery::DataObject {
   ORRERY_DATA_CLASS(AboutInfo, Orrery::DataObject)
   std::string GetName() const { return Orrery::ReadField<std::string>(this, "name"); }
   std::string GetFullName() const { return Orrery::ReadField<std::string>(this, "fullName"); }
   std::string GetVendor() const { return Orrery::ReadField<std::string>(this, "vendor"); }
   std::string GetVersion() const { return Orrery::ReadField<std::string>(this, "version"); }
   std::string GetBuild() const { return Orrery::ReadField<std::string>(this, "build"); }
   std::string GetApiVersion() const { return Orrery::ReadField<std::string>(this, "apiVersion"); }
   std::string GetProductLineId() const { return Orrery::ReadField<std::string>(this, "productLineId"); }
   std::string GetInstanceUuid() const { return Orrery::ReadField<std::string>(this, "instanceUuid"); }
};

class ServiceInstanceContent : public Orrery::DataObject {
   // Each getter returns the named field as the given type through FieldAs. The three MoRef fields
   // name the server's property collector, session manager and task manager.
   ORRERY_DATA_CLASS(ServiceInstanceContent, Orrery::DataObject)
   AboutInfo* GetAbout() const { return Orrery::FieldAs<AboutInfo>(this, "about"); }
   Orrery::MoRef* GetPropertyCollector() const { return Orrery::FieldAs<Orrery::MoRef>(this, "propertyCollector"); }
   Orrery::MoRef* GetSessionManager() const { return Orrery::FieldAs<Orrery::MoRef>(this, "sessionManager"); }
   Orrery::MoRef* GetTaskManager() const { return Orrery::FieldAs<Orrery::MoRef>(this, "taskManager"); }
};

// Client stub of the DR service instance; property "content".
class ServiceInstance : public Orrery::Stub {
public:
   using Stub::Stub;
   // These describe the stub's type and its one method for the Orrery call machinery that
   // RetrieveContent goes through.
   static const Orrery::Type& StaticType();
   static const Orrery::MethodInfo& RetrieveContentMethod();

   // Answered without a session.
   Basalt::Ref<ServiceInstanceContent> RetrieveContent();
};

} // namespace Dr
