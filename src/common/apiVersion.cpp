/*
 * Works out which API version to use with a remote server. The connection-spec overload creates an
 * HTTP user agent and hands it to the user-agent overload. That overload skips negotiation for one
 * namespace family, maps the namespace to a versions document and a WSDL fallback, looks up the
 * requested local version, and then reads the server's version. The versions document is tried
 * first, and only a 404 falls back to the WSDL's import namespace. NegotiateVersion then compares
 * the two and either returns a local version the server accepts or throws a not-supported fault.
 */
#include <common/apiVersion.h>

#include <basalt/exception.h>
#include <orrery/faults.h>

#include <pugixml.hpp>

namespace Dr {

namespace {

using Basalt::Service::LogInternal;

// This is a plain substring test, so "dr" also matches any longer word that contains it.
bool Contains(const std::string& text, const char* part)
{
   return text.find(part) != std::string::npos;
}

// The string value of what xpath selects first in document; empty when nothing matches or the
// document is not XML.
std::string Evaluate(const std::string& document, const char* xpath)
{
   pugi::xml_document xml;
   // A parse failure yields an empty string, which EvaluateQualified then rejects because it has
   // no ':'.
   if (!xml.load_buffer(document.data(), document.size())) {
      return std::string();
   }
   return pugi::xpath_query(xpath).evaluate_string(xml);
}

// As Evaluate, for a value that must name a namespace ("urn:..."); path is the document's, for
// the error.
std::string EvaluateQualified(const std::string& document, const std::string& path, const char* xpath)
{
   std::string value = Evaluate(document, xpath);
   // A value without ':' cannot be a qualified namespace, so an empty or missing match throws with
   // the document path in the message.
   if (value.find(':') == std::string::npos) {
      throw Basalt::InvalidArgumentException("Error parsing '" + path + "'");
   }
   return value;
}

[[noreturn]] void ThrowUnexpected(const Basalt::Http::Response& response, const std::string& path)
{
   // The HTTP status goes into both the message and the exception.
   throw Basalt::Http::HttpException("Unexpected answer " + std::to_string(response.status) + " to GET " + path,
                                     response.status);
}

// The version the server names in its documents; null when this runtime does not know it.
Orrery::Version* ReadRemoteVersion(Basalt::Http::UserAgent* userAgent, const VersionDocuments& documents,
                                   Basalt::Service::Logger* logger)
{
   Basalt::Http::Response response;
   // The same response object is reused for the WSDL request below.
   userAgent->Get(documents.versions, response);
   if (response.status == Basalt::Http::HTTP_OK) {
      const std::string name = EvaluateQualified(response.body, documents.versions, "namespaces/namespace/name");
      return Orrery::FindVersion(name, Evaluate(response.body, "namespaces/namespace/version"));
   }
   // Any status other than 200 or 404 is an error; only 404 leads to the WSDL fallback.
   if (response.status != Basalt::Http::HTTP_NOT_FOUND) {
      ThrowUnexpected(response, documents.versions);
   }
   LogInternal(logger, 6, "Remote server doesn't support new versioning scheme. Trying ?wsdl.");
   userAgent->Get(documents.wsdl, response);
   if (response.status != Basalt::Http::HTTP_OK) {
      ThrowUnexpected(response, documents.wsdl);
   }
   // The fallback identifies the server by the namespace of the first import in its WSDL
   // definitions.
   return Orrery::FindVersionByWsdlNamespace(
      EvaluateQualified(response.body, documents.wsdl, "/definitions/import/@namespace"));
}

} // namespace

bool GetVersionDocuments(const std::string& nameSpace, VersionDocuments& documents)
{
   // "dr" is tested before "cairn", so a namespace containing both maps to the dr documents.
   if (Contains(nameSpace, "dr")) {
      documents = {"/drServiceVersions.xml", "/dr-Service?wsdl"};
      return true;
   }
   if (Contains(nameSpace, "cairn")) {
      documents = {"/sdk/cairnServiceVersions.xml", "/sdk/cairnService?wsdl"};
      return true;
   }
   return false;
}

Basalt::Ref<Orrery::Version> NegotiateVersion(Orrery::Version* local, Orrery::Version* remote,
                                              Basalt::Service::Logger* logger)
{
   // This compares pointers, so it matches only when both lookups returned the same version
   // object.
   if (remote == local) {
      LogInternal(logger, 6, "Local and remote version are the same: '%1'", local->GetWsdlNamespace());
      return local;
   }
   // An unknown remote version is read as newer than this runtime, so the local version is tried
   // unchanged.
   if (remote == nullptr) {
      LogInternal(logger, 6, "Remote version is unknown. Assuming it's a newer version so try using local version '%1'",
                  local->GetWsdlNamespace());
      return local;
   }
   const auto& candidates = local->GetCompatibleVersions();
   // The candidates are walked from last to first, so the later entries win. With candidates [a,
   // b, c], c is checked first, and a only if b and c fail.
   for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
      LogInternal(logger, 6, "Checking if %1 is compatible with %2", remote->GetWsdlNamespace(),
                  (*it)->GetWsdlNamespace());
      if (remote->IsCompatible(*it)) {
         // The registry hands out const pointers, so constness is dropped to return the candidate
         // as a Ref.
         return const_cast<Orrery::Version*>(*it);
      }
   }
   LogInternal(logger, 3, "Version %1 is not supported", remote->GetWsdlNamespace());
   // ThrowFault throws, so the function never reaches its end without a value.
   Orrery::ThrowFault<Orrery::Fault::NotSupported>("Version " + remote->GetWsdlNamespace() + " is not supported");
}

Basalt::Ref<Orrery::Version> GetVersion(Basalt::Http::UserAgent* userAgent, const std::string& nameSpace,
                                        const std::string& version, Basalt::Service::Logger* logger)
{
   // Namespaces containing "keel" but not "dr" are resolved from the local registry alone, with no
   // HTTP request.
   if (Contains(nameSpace, "keel") && !Contains(nameSpace, "dr")) {
      return Orrery::FindVersionByWsdlNamespace(nameSpace);
   }
   VersionDocuments documents;
   if (!GetVersionDocuments(nameSpace, documents)) {
      // A namespace with no known documents gives null rather than an error.
      return nullptr;
   }
   Orrery::Version* local = Orrery::FindVersion(nameSpace, version);
   if (local == nullptr) {
      // An unknown local version is a caller error and is rejected before any request goes to the
      // server.
      throw Basalt::InvalidArgumentException("Unknown local API version " + nameSpace + "/" + version);
   }
   return NegotiateVersion(local, ReadRemoteVersion(userAgent, documents, logger), logger);
}

Basalt::Ref<Orrery::Version> GetVersion(Basalt::Http::ConnectionSpec* spec, const std::string& nameSpace,
                                        const std::string& version, Basalt::Service::Logger* logger)
{
   Basalt::Ref<Basalt::Http::UserAgent> userAgent;
   Basalt::Http::CreateHttpUserAgent(spec, userAgent);
   auto negotiated = GetVersion(userAgent.Get(), nameSpace, version, logger);
   // The agent is closed once negotiation has produced its result, and the result is then
   // returned.
   userAgent->Close();
   return negotiated;
}

} // namespace Dr
