#pragma once
// API versions: each belongs to one namespace ("cairn25", "dr0"), has a version string ("4.0"), a
// model name ("cairn.version.version5") and a WSDL namespace ("urn:cairn25/4.0"), and lists the
// versions of its namespace that it can talk to. The SOAP namespace of a call comes from its
// version ("urn:cairn25").

#include <basalt/object.h>

#include <string>
#include <vector>

namespace Orrery {

class Version : public Basalt::ObjectImpl {
public:
   const std::string& GetNamespace() const { return _namespace; }
   const std::string& GetVersionString() const { return _version; }
   const std::string& GetModelName() const { return _modelName; }
   // "urn:" + namespace + "/" + version string: the WSDL namespace, also sent as the SOAP action.
   const std::string& GetWsdlNamespace() const { return _wsdlNamespace; }
   // "urn:" + namespace: the XML namespace of request and response bodies.
   const std::string& GetXmlNamespace() const { return _xmlNamespace; }
   // The versions of this namespace that this one can talk to, oldest first, this one last.
   const std::vector<const Version*>& GetCompatibleVersions() const { return _compatible; }
   // Whether a peer speaking this version accepts other: same namespace and other is listed among
   // this version's compatible ones.
   bool IsCompatible(const Version* other) const;
   std::string ToString() const override { return _modelName; }

private:
   friend struct VersionTable;
   Version(std::string nameSpace, std::string version, std::string modelName);

   const std::string _namespace;
   const std::string _version;
   const std::string _modelName;
   const std::string _wsdlNamespace;
   const std::string _xmlNamespace;
   std::vector<const Version*> _compatible;
};

// Versions live as long as the process: the lookups return null when nothing matches.
// nameSpace may be given as "cairn25" or "urn:cairn25".
Version* FindVersion(const std::string& nameSpace, const std::string& version);
// "cairn.version.version5".
Version* FindVersionByModelName(const std::string& modelName);
// "urn:cairn25/4.0".
Version* FindVersionByWsdlNamespace(const std::string& wsdlNamespace);
// Every version of a namespace, oldest first.
std::vector<Version*> GetVersions(const std::string& nameSpace);
// The newest version of a namespace, or null.
Version* GetNewestVersion(const std::string& nameSpace);

} // namespace Orrery
