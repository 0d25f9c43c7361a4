/*
 * Runs "drctl hub VERB". RunHubCommand parses the options after the verb and checks that the verb
 * has the mix of credentials and positional words it needs. It then applies the connect time-out
 * and hands over to About, Login, or the watch, inventory and path runners. A malformed line
 * returns PrintUsage's 2, and a std::exception from the work becomes ReportFailure's one line and
 * exit code.
 */
#include "hubCommand.h"

#include "commandOptions.h"
#include "connectionWait.h"
#include "failureReport.h"
#include "helpText.h"
#include "hubLogin.h"
#include "hubWatch.h"
#include "inventoryCommand.h"
#include "record.h"

#include <cstdio>

namespace DrCtl {

namespace {

void PrintAbout(Dr::HubConnection& connection, bool asJson)
{
   const Cairn::AboutInfo& about = *connection.GetServiceContent()->GetAbout();
   // Index i stands for "version" i+1. If only the second and third are true, the JSON holds
   // ["version2", "version3"] and the text " version2 version3". The leading blank makes up for
   // the "supported:" label being one blank shorter than the others.
   const bool supported[] = {connection.IsSupportedVersion1(), connection.IsSupportedVersion2(),
                             connection.IsSupportedVersion3(), connection.IsSupportedVersion4(),
                             connection.IsSupportedVersion5()};
   nlohmann::json versions = nlohmann::json::array();
   std::string versionText;
   for (size_t i = 0; i < std::size(supported); ++i) {
      if (supported[i]) {
         versions.push_back("version" + std::to_string(i + 1));
         versionText += " version" + std::to_string(i + 1);
      }
   }
   Record()
      .Add("name:           ", "name", about.GetFullName())
      .Add("version:        ", "version", about.GetVersion(), about.GetVersion() + " (build " + about.GetBuild() + ")")
      .AddJsonOnly("build", about.GetBuild())
      .Add("product line:   ", "productLine", about.GetProductLineId())
      .Add("api version:    ", "apiVersion", about.GetApiVersion())
      .Add("instance:       ", "instance", about.GetInstanceUuid())
      .Add("negotiated:     ", "negotiated", connection.GetVersion()->GetWsdlNamespace())
      .Add("supported:     ", "supported", versions, versionText)
      .Print(asJson);
}

// Connects without logging in. If PrintAbout throws, Close is skipped and the exception reaches
// RunHubCommand's catch.
int About(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   Basalt::Ref<Dr::HubConnection> connection = ConnectToHub(options, logger);
   PrintAbout(*connection, options.Has("--json"));
   connection->Close();
   return 0;
}

int Login(const CommandOptions& options, Basalt::Service::Logger* logger)
{
   // The credentials are read before any connection, so a missing password ends with 1 without
   // reaching the Hub.
   HubCredentials credentials;
   if (!ReadHubCredentials(options, credentials)) {
      return 1;
   }
   Basalt::Ref<Dr::HubConnection> connection = ConnectToHub(options, logger);
   connection->LoginUser(credentials.user, credentials.password);
   const std::string user = connection->GetUserSession()->GetUserName();
   const std::string session = Dr::GetPrintableSessionId(connection->GetUserSession()->GetKey());
   const bool asJson = options.Has("--json");
   // In text mode the session is printed before Logout, so it is seen even if logging out throws.
   // In JSON mode one record is printed only after the logout succeeded.
   if (!asJson) {
      std::printf("logged in as %s, session %s\n", user.c_str(), session.c_str());
   }
   connection->Logout();
   connection->Close();
   if (asJson) {
      Record().Add("", "user", user).Add("", "session", session).AddJsonOnly("loggedOut", true).Print(true);
   } else {
      std::printf("logged out\n");
   }
   return 0;
}

} // namespace

int RunHubCommand(const std::vector<std::string>& arguments, Basalt::Service::Logger* logger)
{
   CommandOptions options;
   if (arguments.empty()) {
      // A bare "drctl hub" only prints the group's usage.
      return PrintUsage("hub");
   }
   // The words after the verb are parsed: the first list names the options that take a value, and
   // the last the flags.
   const std::string problem = ParseCommandOptions(
      {arguments.begin() + 1, arguments.end()}, {"--url", "--user", "--thumbprint", "--stored", "--timeout"}, options,
      {"--json"});
   // --url is required for every verb, so this is checked before the verb is known to be valid.
   if (!problem.empty() || !options.Has("--url")) {
      return PrintUsage("hub", problem.empty() ? "hub " + arguments[0] + " needs --url" : problem);
   }
   const std::string& verb = arguments[0];
   // True only when exactly one of --user and --stored is given.
   const bool credentials = options.Has("--user") != options.Has("--stored");
   const bool plain = options.positional.empty();
   // about takes neither credentials nor positional words. watch needs at least its OBJECT.
   // inventory and path leave their positional words to their own runners.
   const bool about = verb == "about" && plain && !options.Has("--user") && !options.Has("--stored");
   const bool login = verb == "login" && plain && credentials;
   const bool watch = verb == "watch" && credentials && !options.positional.empty();
   const bool inventory = verb == "inventory" && credentials;
   const bool path = verb == "path" && credentials;
   // An unknown verb, or a known one with the wrong mix of options, prints the group's usage with
   // no problem line.
   if (!about && !login && !watch && !inventory && !path) {
      return PrintUsage("hub");
   }
   if (!ApplyConnectTimeout(options)) {
      // A rejected time-out ends with status 2 before any connection is made.
      return 2;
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
