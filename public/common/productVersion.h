#pragma once
// Whether a server's product is new enough to talk to: its about information names the product
// line and a "major.minor[.patch]" version.

#include <cairn/serviceInstance.h>
#include <drtypes/serviceInstance.h>

#include <basalt/logger.h>

#include <string>

namespace Dr {

// "4.0" and "4.0.1": one digit per part. On success major and minor are set, and patch only when
// the text has a third part; on failure nothing is changed.
bool ParseProductVersion(const std::string& text, unsigned& major, unsigned& minor, unsigned& patch);

// name is the server as "host:port", for messages. Throws Dr::Fault::WrongServerType when the
// about information is not a Hub's, Dr::Fault::IncompatibleHubFault when its version cannot be
// parsed or is older than major.minor.patch; each after a level 3 line.
void VerifyHubProductVersion(const Cairn::AboutInfo& about, unsigned major, unsigned minor, unsigned patch,
                             const std::string& name, Basalt::Service::Logger* logger);
// As for a Hub, without the product line check; Dr::Fault::IncompatibleDrFault.
void VerifyDrProductVersion(const Dr::AboutInfo& about, unsigned major, unsigned minor, unsigned patch,
                            const std::string& name, Basalt::Service::Logger* logger);

} // namespace Dr
