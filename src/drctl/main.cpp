// drctl: the administrators' command-line tool over the DR common library.

#include "certCommand.h"
#include "configCommand.h"
#include "credsCommand.h"
#include "demo.h"
#include "commandOptions.h"
#include "execCommand.h"
#include "failureReport.h"
#include "hubCommand.h"
#include "probeCommand.h"
#include "record.h"

#include <common/sessionLogger.h>

#include <basalt/application.h>
#include <basalt/config.h>
#include <basalt/exception.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

struct Options {
   std::string configFile; // empty: Config::DefaultFile(), or for the demo its own settings
   std::string logDirectory; // empty: log to standard error only
   std::string logLevel;
   std::vector<std::string> command;
};

int Usage(FILE* out)
{
   std::fprintf(out,
                "usage: drctl [--config FILE] <command>\n"
                "commands:\n"
                "  version                 print the tool's version\n"
                "  demo [--list | SCENE]   start a simulated Hub on loopback and walk through the library at work,\n"
                "                          ending with a recovery; --list names the scenes, SCENE runs one\n"
                "  config get KEY          print a setting (keys are dotted: extension.key)\n"
                "  config set KEY VALUE    store a setting and write the configuration file\n"
                "  config unset KEY        remove a setting, or a group with all it holds\n"
                "  config list [KEY]       print every setting, or those under KEY\n"
                "  cert install SERVICE P12FILE [--force]\n"
                "                          install a service's certificate and key (password from standard input)\n"
                "  cert uninstall SERVICE  remove a service's certificate and key\n"
                "  cert show FILE | --service SERVICE\n"
                "                          print subject, DNS name, thumbprint, validity and purpose\n"
                "  creds store KEY USER [--force]\n"
                "                          store credentials under KEY (password from standard input);\n"
                "                          --force replaces what KEY holds\n"
                "  creds exists KEY        whether credentials are stored under KEY\n"
                "  creds remove KEY        remove the credentials stored under KEY\n"
                "  creds show KEY [--show-password]\n"
                "                          print the user name (and the password only when asked)\n"
                "  creds reset             remove every stored credential and the machine key, to start over\n"
                "                          when the key is lost\n"
                "  exec [--timeout S] [--input FILE] [--merge] [--max-output BYTES] -- COMMAND ARGS...\n"
                "                          run a command (no shell) and print its output, error output and\n"
                "                          exit status; past the time-out it is killed with all it started\n"
                "  probe HOST:PORT [--target TARGET] [--type hub|dr]\n"
                "                          what answers behind a Hub's front port: server kind,\n"
                "                          certificate thumbprint, negotiated API version\n"
                "  hub about --url URL [--thumbprint T]\n"
                "                          what the Hub says about itself, and the API versions spoken\n"
                "  hub login --url URL (--user U | --stored KEY) [--thumbprint T]\n"
                "                          log in and out (password from standard input, or stored under KEY)\n"
                "  hub watch --url URL (--user U | --stored KEY) [--thumbprint T] [--json] OBJECT [PATH...]\n"
                "                          print each change of OBJECT (Type:id) as it arrives, until interrupted;\n"
                "                          logs in again when the link drops\n"
                "  hub inventory vms|hosts|datastores|networks --url URL (--user U | --stored KEY) [--json]\n"
                "                          the Hub's machines, hosts, datastores or networks as a table\n"
                "  hub path --url URL (--user U | --stored KEY) PATH [VM...]\n"
                "                          the parts of \"[datastore] dir/file\" and the datastore it names,\n"
                "                          learned from the given machines\n"
                "options:\n"
                "  --config FILE           the configuration file (default: $DR_CONFIG, else\n"
                "                          /etc/tandrel-dr/config.xml; the demo runs on settings of its own)\n"
                "  --log-dir DIR           also log to rotating files in DIR, with session tags\n"
                "  --log-level LEVEL       error, warning, info, verbose, trivia ... (default: the\n"
                "                          configuration's log.level, else warning on standard error)\n");
   return out == stderr ? 2 : 0;
}

// False when the command line is malformed.
bool Parse(int argc, char** argv, Options& options)
{
   for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      if (!options.command.empty()) {
         options.command.push_back(argument);
      } else if (argument == "--config" || argument == "--log-dir" || argument == "--log-level") {
         if (++i == argc) {
            return false;
         }
         (argument == "--config" ? options.configFile
                                 : argument == "--log-dir" ? options.logDirectory : options.logLevel) = argv[i];
      } else {
         options.command.push_back(argument);
      }
   }
   return !options.command.empty();
}

// The file named on the command line, else the system's; the demo needs none of the system's
// settings and runs on an empty configuration held in memory.
void LoadConfiguration(const Options& options)
{
   Basalt::Ref<Basalt::Service::Config> config;
   if (options.configFile.empty() && options.command[0] == "demo") {
      config = new Basalt::Service::Config(std::string());
   } else {
      Basalt::Service::Config::Load(
         options.configFile.empty() ? Basalt::Service::Config::DefaultFile() : options.configFile, config);
   }
   Basalt::Service::GetApp()->SetConfig(config.Get());
}

// The log settings of the configuration ("log/directory", "log/level", ...) with the command
// line's on top, in a configuration of their own so that nothing of it is written back.
Basalt::Ref<Basalt::Service::Config> LogSettings(const Options& options)
{
   Basalt::Ref<Basalt::Service::Config> settings(new Basalt::Service::Config(std::string()));
   Basalt::Ref<Basalt::Service::Config::View> view;
   settings->GetView(view);
   Basalt::Ref<Basalt::Service::Config> config;
   Basalt::Service::GetApp()->GetConfig(config);
   for (const auto& [path, value] : config->List("log")) {
      view->SetString(path.substr(4), value);
   }
   if (!options.logLevel.empty()) {
      view->SetString("level", options.logLevel);
   }
   return settings;
}

// Without --log-dir: a logger on standard error. Its lines are the library's own, worded for its
// log: a person sees drctl's one message for a failure, and those lines only at the level asked
// for (--log-level or the configuration's log.level). The demo shows errors unless told more.
Basalt::Ref<Basalt::Service::Logger> MakeLogger(const Options& options)
{
   Basalt::Ref<Basalt::Service::Logger> logger;
   Basalt::Ref<Basalt::Service::Config::View> view;
   LogSettings(options)->GetView(view);
   if (!options.logDirectory.empty()) {
      Dr::CreateSessionLogger(view.Get(), options.logDirectory, Basalt::Service::GetApp()->GetLogManager(), logger);
      return logger;
   }
   Basalt::Service::CreateLogger("drctl", logger);
   std::string level;
   view->GetString("level", level);
   if (level.empty()) {
      level = options.command[0] == "demo" ? "error" : "none";
   }
   if (!logger->SetLevelByName(level)) {
      throw Basalt::InvalidArgumentException("Unknown log level '" + level + "'");
   }
   return logger;
}

int Run(const Options& options)
{
   const std::string& command = options.command[0];
   if (command == "version" || command == "--version") {
      std::vector<std::string> rest(options.command.begin() + 1, options.command.end());
      const bool asJson = DrCtl::TakeFlag(rest, "--json");
      if (!rest.empty()) {
         return Usage(stderr);
      }
      DrCtl::Record().Add("drctl ", "version", DR_VERSION).Print(asJson);
      return 0;
   }
   if (command == "help" || command == "--help" || command == "-h") {
      return Usage(stdout);
   }
   LoadConfiguration(options);
   const Basalt::Ref<Basalt::Service::Logger> logger = MakeLogger(options);
   if (command == "demo") {
      return DrCtl::RunDemo(logger.Get(), {options.command.begin() + 1, options.command.end()});
   }
   // The library's lines that go to the default logger show at the same level.
   Basalt::Service::GetDefaultLogger()->SetLevel(logger->GetLevel());
   if (command == "config") {
      return DrCtl::RunConfigCommand({options.command.begin() + 1, options.command.end()});
   }
   if (command == "cert") {
      return DrCtl::RunCertCommand({options.command.begin() + 1, options.command.end()});
   }
   if (command == "creds") {
      return DrCtl::RunCredsCommand({options.command.begin() + 1, options.command.end()});
   }
   if (command == "exec") {
      return DrCtl::RunExecCommand({options.command.begin() + 1, options.command.end()});
   }
   if (command == "probe") {
      return DrCtl::RunProbeCommand({options.command.begin() + 1, options.command.end()}, logger.Get());
   }
   if (command == "hub") {
      return DrCtl::RunHubCommand({options.command.begin() + 1, options.command.end()}, logger.Get());
   }
   std::fprintf(stderr, "drctl: unknown command '%s'\n", command.c_str());
   return Usage(stderr);
}

} // namespace

int main(int argc, char** argv)
{
   Options options;
   if (!Parse(argc, argv, options)) {
      return Usage(stderr);
   }
   try {
      return Run(options);
   } catch (...) {
      return DrCtl::ReportFailure();
   }
}
