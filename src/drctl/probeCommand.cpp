#include "probeCommand.h"

#include "commandOptions.h"
#include "failureReport.h"

#include <common/connectionProbe.h>

#include <drtypes/faults.h>

#include <cstdio>

namespace DrCtl {

namespace {

using ServerType = Dr::ConnectionInfo::ServerType;

int Usage()
{
   std::fprintf(stderr, "usage: drctl probe HOST:PORT [--target TARGET] [--type hub|dr]\n");
   return 2;
}

void Print(const Dr::ConnectionInfo& info)
{
   const std::string kind = Dr::GetServerTypeShortName(info.serverType);
   std::printf("server:       %s\n", kind.empty() ? "none found" : kind.c_str());
   std::printf("thumbprint:   %s\n", info.thumbprint.c_str());
   std::printf("subject:      %s\n", info.subjectName.c_str());
   std::printf("names host:   %s\n", info.certificateMatchesHost ? "yes" : "no");
   std::printf("api version:  %s\n", info.apiVersion.empty() ? "-" : info.apiVersion.c_str());
}

} // namespace

int RunProbeCommand(const std::vector<std::string>& arguments, Basalt::Service::Logger* logger)
{
   CommandOptions options;
   std::string host;
   int port = 0;
   if (!ParseCommandOptions(arguments, {"--target", "--type"}, options) || options.positional.size() != 1 ||
       !SplitHostPort(options.positional[0], host, port)) {
      return Usage();
   }
   const std::string target = options.Get("--target", "/sdkTunnel");
   const std::string type = options.Get("--type", target.rfind('/', 0) == 0 ? "hub" : "dr");
   if (type != "hub" && type != "dr") {
      return Usage();
   }
   Dr::ConnectionInfo info;
   try {
      Dr::ProbeUrl(host, port, target, type == "hub" ? ServerType::Hub : ServerType::DrServer, logger, info);
   } catch (const Dr::Fault::WrongServerType::Exception&) {
      Print(info);
      return ReportFailure();
   } catch (const std::exception&) {
      return ReportFailure();
   }
   Print(info);
   return 0;
}

} // namespace DrCtl
