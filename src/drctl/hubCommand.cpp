#include "hubCommand.h"

#include "commandOptions.h"
#include "failureReport.h"
#include "hubLogin.h"
#include "hubWatch.h"
#include "inventoryCommand.h"

#include <cstdio>

namespace DrCtl {

namespace {

int Usage()
{
   std::fprintf(stderr, "usage: drctl hub about --url URL [--thumbprint T]\n"
                        "       drctl hub login --url URL (--user U | --stored KEY) [--thumbprint T]\n"
                        "       drctl hub watch --url URL (--user U | --stored KEY) [--thumbprint T] [--json] "
                        "OBJECT [PATH...]\n"
                        "       drctl hub inventory vms|hosts|datastores|networks --url URL (--user U | --stored KEY) "
                        "[--thumbprint T] [--json]\n"
                        "       drctl hub path --url URL (--user U | --stored KEY) [--thumbprint T] PATH [VM...]\n"
                        "         (the password of --user is read from standard input)\n");
   return 2;
}

void PrintAbout(Dr::HubConnection& connection)
{
   const Cairn::AboutInfo& about = *connection.GetServiceContent()->GetAbout();
   std::printf("name:           %s\n", about.GetFullName().c_str());
   std::printf("version:        %s (build %s)\n", about.GetVersion().c_str(), about.GetBuild().c_str());
   std::printf("product line:   %s\n", about.GetProductLineId().c_str());
   std::printf("api version:    %s\n", about.GetApiVersion().c_str());
   std::printf("instance:       %s\n", about.GetInstanceUuid().c_str());
   std::printf("negotiated:     %s\n", connection.GetVersion()->GetWsdlNamespace().c_str());
   const bool supported[] = {connection.IsSupportedVersion1(), connection.IsSupportedVersion2(),
                             connection.IsSupportedVersion3(), connection.IsSupportedVersion4(),
                             connection.IsSupportedVersion5()};
   std::printf("supported:     ");
   for (size_t i = 0; i < std::size(supported); ++i) {
      if (supported[i]) {
         std::printf(" version%zu", i + 1);
      }
   }
   std::printf("\n");
}

int About(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   Basalt::Ref<Dr::HubConnection> connection = ConnectToHub(options, logger);
   PrintAbout(*connection);
   connection->Close();
   return 0;
}

int Login(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   HubCredentials credentials;
   if (!ReadHubCredentials(options, credentials)) {
      return 1;
   }
   Basalt::Ref<Dr::HubConnection> connection = ConnectToHub(options, logger);
   connection->LoginUser(credentials.user, credentials.password);
   std::printf("logged in as %s, session %s\n", connection->GetUserSession()->GetUserName().c_str(),
               Dr::GetPrintableSessionId(connection->GetUserSession()->GetKey()).c_str());
   connection->Logout();
   connection->Close();
   std::printf("logged out\n");
   return 0;
}

} // namespace

int RunHubCommand(const std::vector<std::string>& arguments, Basalt::Service::Logger* logger)
{
   CommandOptions options;
   if (arguments.empty() || !ParseCommandOptions({arguments.begin() + 1, arguments.end()},
                                                 {"--url", "--user", "--thumbprint", "--stored"}, options, {"--json"}) ||
       !options.Has("--url")) {
      return Usage();
   }
   const std::string& verb = arguments[0];
   const bool credentials = options.Has("--user") != options.Has("--stored");
   const bool plain = options.positional.empty() && !options.Has("--json");
   const bool about = verb == "about" && plain && !options.Has("--user") && !options.Has("--stored");
   const bool login = verb == "login" && plain && credentials;
   const bool watch = verb == "watch" && credentials && !options.positional.empty();
   const bool inventory = verb == "inventory" && credentials;
   const bool path = verb == "path" && credentials && !options.Has("--json");
   if (!about && !login && !watch && !inventory && !path) {
      return Usage();
   }
   try {
      return about      ? About(options, logger)
             : login    ? Login(options, logger)
             : watch    ? RunHubWatch(options, logger)
             : inventory ? RunHubInventory(options, logger)
                        : RunHubPath(options, logger);
   } catch (const std::exception&) {
      return ReportFailure();
   }
}

} // namespace DrCtl
