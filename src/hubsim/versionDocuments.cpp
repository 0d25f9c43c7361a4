/*
 * Builds the XML document that names an API namespace, its advertised version and the older
 * versions it accepts, and looks up a version by namespace and name, throwing when none matches.
 */
#include "versionDocuments.h"

#include <basalt/exception.h>

namespace HubSim {

std::string MakeVersionsDocument(const Orrery::Version& advertised)
{
   std::string document = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                          "<namespaces version=\"1.0\">\n"
                          " <namespace>\n"
                          "  <name>" + advertised.GetXmlNamespace() + "</name>\n"
                          "  <version>" + advertised.GetVersionString() + "</version>\n"
                          "  <priorVersions>\n";
   const auto& compatible = advertised.GetCompatibleVersions();
   // The compatible list is read back to front; the advertised version is skipped there because
   // the version element above already names it.
   for (auto it = compatible.rbegin(); it != compatible.rend(); ++it) {
      if (*it != &advertised) {
         document += "   <version>" + (*it)->GetVersionString() + "</version>\n";
      }
   }
   return document + "  </priorVersions>\n </namespace>\n</namespaces>\n";
}

const Orrery::Version& RequireVersion(const std::string& nameSpace, const std::string& version)
{
   const Orrery::Version* found = Orrery::FindVersion(nameSpace, version);
   if (found == nullptr) {
      throw Basalt::InvalidArgumentException("No API version " + version + " in namespace " + nameSpace);
   }
   return *found;
}

} // namespace HubSim
