#pragma once
// The Hub's fixed managers that clients hold stubs of: tasks, extensions, authorization and
// customization specifications.

#include <orrery/dataType.h>
#include <orrery/stubAdapter.h>

namespace Cairn {

// A registered extension of the Hub; its sessions log in by their certificate's subject.
class Extension : public Orrery::DataObject {
   ORRERY_DATA_CLASS(Extension, Orrery::DataObject)
   std::string GetKey() const { return Orrery::ReadField<std::string>(this, "key"); }
   std::string GetSubjectName() const { return Orrery::ReadField<std::string>(this, "subjectName"); }
};

// "recentTask": the tasks the Hub keeps.
class TaskManager : public Orrery::Stub {
public:
   using Stub::Stub;
   static const Orrery::Type& StaticType();
};

// "extensionList".
class ExtensionManager : public Orrery::Stub {
public:
   using Stub::Stub;
   static const Orrery::Type& StaticType();
   static const Orrery::MethodInfo& FindExtensionMethod();

   // Null when no extension has this key.
   Basalt::Ref<Extension> FindExtension(const std::string& extensionKey);
};

class AuthorizationManager : public Orrery::Stub {
public:
   using Stub::Stub;
   static const Orrery::Type& StaticType();
};

class CustomizationSpecManager : public Orrery::Stub {
public:
   using Stub::Stub;
   static const Orrery::Type& StaticType();
};

} // namespace Cairn
