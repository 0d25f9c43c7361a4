/*
 * Holds the fixed table of API versions and the lookups over it. The table is built once, in
 * KnownVersions order, and each version records itself and every earlier entry of its namespace as
 * compatible. Namespace lookups accept the name with or without a leading "urn:" and return the
 * first matching version, or null when none matches.
 */
#include <orrery/version.h>

#include <algorithm>
#include <memory>

namespace Orrery {

namespace {

struct VersionEntry {
   const char* nameSpace;
   const char* version;
   const char* modelName;
};

// Oldest first within each namespace; each newer version talks to every older one. A new API
// version is one line here.
constexpr VersionEntry KnownVersions[] = {
   {"cairn25", "1.0", "cairn.version.version1"},
   {"cairn25", "2.0", "cairn.version.version2"},
   {"cairn25", "2.5", "cairn.version.version3"},
   {"cairn25", "3.0", "cairn.version.version4"},
   {"cairn25", "4.0", "cairn.version.version5"},
   {"dr0", "1.0", "dr.version.version1"},
   {"dr0", "1.5", "dr.version.version2"},
};

const std::string UrnPrefix = "urn:";

std::string WithoutUrn(const std::string& nameSpace)
{
   // compare stops at the string's end, so a name shorter than the prefix is returned unchanged;
   // "urn:dr0" becomes "dr0" and "dr0" stays "dr0".
   return nameSpace.compare(0, UrnPrefix.size(), UrnPrefix) == 0 ? nameSpace.substr(UrnPrefix.size()) : nameSpace;
}

} // namespace

struct VersionTable {
   std::vector<Basalt::Ref<Version>> versions;

   VersionTable()
   {
      for (const VersionEntry& entry : KnownVersions) {
         Basalt::Ref<Version> version(new Version(entry.nameSpace, entry.version, entry.modelName));
         for (const auto& older : versions) {
            if (older->_namespace == version->_namespace) {
               version->_compatible.push_back(older.Get());
            }
         }
         // Example: the "cairn25" 2.5 entry ends with 1.0, 2.0 and 2.5 in its list, and no "dr0"
         // version.
         version->_compatible.push_back(version.Get());
         versions.push_back(version);
      }
   }

   template <typename Match>
   Version* Find(Match match) const
   {
      auto it = std::find_if(versions.begin(), versions.end(), [&](const auto& v) { return match(*v); });
      return it != versions.end() ? it->Get() : nullptr;
   }

   static const VersionTable& Get()
   {
      // Built on the first lookup and never freed.
      static const auto* table = new VersionTable;
      return *table;
   }
};

Version::Version(std::string nameSpace, std::string version, std::string modelName)
   : _namespace(std::move(nameSpace)),
     _version(std::move(version)),
     _modelName(std::move(modelName)),
     _wsdlNamespace(UrnPrefix + _namespace + "/" + _version),
     _xmlNamespace(UrnPrefix + _namespace)
{}

bool Version::IsCompatible(const Version* other) const
{
   // Compatibility runs one way: 3.0 accepts 1.0, but 1.0 does not accept 3.0, and null is never
   // compatible.
   return other != nullptr && std::find(_compatible.begin(), _compatible.end(), other) != _compatible.end();
}

Version* FindVersion(const std::string& nameSpace, const std::string& version)
{
   const std::string bare = WithoutUrn(nameSpace);
   return VersionTable::Get().Find(
      [&](const Version& v) { return v.GetNamespace() == bare && v.GetVersionString() == version; });
}

Version* FindVersionByModelName(const std::string& modelName)
{
   return VersionTable::Get().Find([&](const Version& v) { return v.GetModelName() == modelName; });
}

Version* FindVersionByWsdlNamespace(const std::string& wsdlNamespace)
{
   return VersionTable::Get().Find([&](const Version& v) { return v.GetWsdlNamespace() == wsdlNamespace; });
}

std::vector<Version*> GetVersions(const std::string& nameSpace)
{
   const std::string bare = WithoutUrn(nameSpace);
   std::vector<Version*> found;
   for (const auto& version : VersionTable::Get().versions) {
      if (version->GetNamespace() == bare) {
         found.push_back(version.Get());
      }
   }
   return found;
}

Version* GetNewestVersion(const std::string& nameSpace)
{
   const auto versions = GetVersions(nameSpace);
   // Newest means last in table order, which GetVersions keeps.
   return versions.empty() ? nullptr : versions.back();
}

} // namespace Orrery
