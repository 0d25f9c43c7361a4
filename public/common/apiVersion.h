#pragma once
// Negotiating the API version that a stub adapter speaks with a server: the server names the
// version it speaks in a versions document (or, for older servers, in its WSDL), and the client
// picks the newest version that both sides accept.

#include <basalt/http.h>
#include <basalt/logger.h>
#include <orrery/version.h>

#include <string>

namespace Dr {

// The versions documents of a namespace on its server.
struct VersionDocuments {
   std::string versions; // "/sdk/cairnServiceVersions.xml"
   std::string wsdl;     // "/sdk/cairnService?wsdl"
};
// Those of a namespace containing "cairn" or "dr"; false for any other.
bool GetVersionDocuments(const std::string& nameSpace, VersionDocuments& documents);

// The version to speak with the server that userAgent reaches, for the local version (nameSpace,
// version). A namespace containing "keel" is answered locally, without asking the server; one
// that names no known server kind gives null. Throws Orrery::Fault::NotSupported ("Version %1 is
// not supported") when no version is acceptable to both sides, Basalt::InvalidArgumentException
// when a document cannot be read, Basalt::Http::HttpException for an unexpected answer, and the
// transport's exceptions.
Basalt::Ref<Orrery::Version> GetVersion(Basalt::Http::UserAgent* userAgent, const std::string& nameSpace,
                                        const std::string& version, Basalt::Service::Logger* logger);
// As above over a user agent of its own on spec.
Basalt::Ref<Orrery::Version> GetVersion(Basalt::Http::ConnectionSpec* spec, const std::string& nameSpace,
                                        const std::string& version, Basalt::Service::Logger* logger);

// Picks the version to speak: local when remote is the same or unknown (null: taken to be newer),
// else the newest version that local is compatible with and remote accepts.
Basalt::Ref<Orrery::Version> NegotiateVersion(Orrery::Version* local, Orrery::Version* remote,
                                              Basalt::Service::Logger* logger);

} // namespace Dr
