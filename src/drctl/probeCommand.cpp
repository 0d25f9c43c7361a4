/*
 * Probes what answers at HOST:PORT for a target and reports the server kind, certificate details
 * and API version. Options are parsed and checked first, with usage errors returning through
 * PrintUsage. Dr::ProbeUrl then fills a ConnectionInfo that Print shows as a Record. A wrong
 * server type still prints what the probe learned before the failure is reported.
 */
#include "probeCommand.h"

#include "commandOptions.h"
#include "connectionWait.h"
#include "failureReport.h"
#include "helpText.h"
#include "record.h"

#include <common/connectionProbe.h>

#include <drtypes/faults.h>

#include <cstdio>

namespace DrCtl {

namespace {

using ServerType = Dr::ConnectionInfo::ServerType;

// Missing server kind and API version become JSON null but read "none found" and "-" on text
// lines; namesHost is a JSON boolean shown as yes or no.
void Print(const Dr::ConnectionInfo& info, bool asJson)
{
   const std::string kind = Dr::GetServerTypeShortName(info.serverType);
   Record()
      .Add("server:       ", "server", kind.empty() ? nlohmann::json() : nlohmann::json(kind),
           kind.empty() ? "none found" : kind)
      .Add("thumbprint:   ", "thumbprint", info.thumbprint)
      .Add("subject:      ", "subject", info.subjectName)
      .Add("names host:   ", "namesHost", info.certificateMatchesHost, info.certificateMatchesHost ? "yes" : "no")
      .Add("api version:  ", "apiVersion", info.apiVersion.empty() ? nlohmann::json() : nlohmann::json(info.apiVersion),
           info.apiVersion.empty() ? "-" : info.apiVersion)
      .Print(asJson);
}

} // namespace

int RunProbeCommand(const std::vector<std::string>& arguments, Basalt::Service::Logger* logger)
{
   CommandOptions options;
   std::string host;
   int port = 0;
   // --target, --type and --timeout take values; --json is a bare flag.
   const std::string problem = ParseCommandOptions(arguments, {"--target", "--type", "--timeout"}, options, {"--json"});
   if (!problem.empty()) {
      return PrintUsage("probe", problem);
   }
   if (options.positional.size() != 1 || !SplitHostPort(options.positional[0], host, port)) {
      return PrintUsage("probe", "probe takes one HOST:PORT");
   }
   const std::string target = options.Get("--target", "/sdkTunnel");
   // A target starting with "/" defaults to hub, any other (such as "host:port") to dr.
   const std::string type = options.Get("--type", target.rfind('/', 0) == 0 ? "hub" : "dr");
   if (type != "hub" && type != "dr") {
      return PrintUsage("probe", "--type is hub or dr, not '" + type + "'");
   }
   // A false result ends the command with exit code 2.
   if (!ApplyConnectTimeout(options)) {
      return 2;
   }
   Dr::ConnectionInfo info;
   try {
      // The notice lasts only for the probe's scope.
      const ConnectingNotice notice(options.positional[0]);
      Dr::ProbeUrl(host, port, target, type == "hub" ? ServerType::Hub : ServerType::DrServer, logger, info);
   } catch (const Dr::Fault::WrongServerType::Exception&) {
      Print(info, options.Has("--json"));
      return ReportFailure();
   } catch (const std::exception&) {
      return ReportFailure();
   }
   Print(info, options.Has("--json"));
   return 0;
}

} // namespace DrCtl
