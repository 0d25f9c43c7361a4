// drctl: the administrators' command-line tool over the DR common library.

#include "certCommand.h"
#include "configCommand.h"
#include "credsCommand.h"
#include "demo.h"
#include "commandOptions.h"
#include "execCommand.h"
#include "failureReport.h"
#include "helpText.h"
#include "hubCommand.h"
#include "probeCommand.h"
#include "record.h"

#include <common/sessionLogger.h>

#include <basalt/application.h>
#include <basalt/config.h>
#include <basalt/exception.h>
#include <basalt/logger.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

struct Options {
   std::string configFile; // empty: Config::DefaultFile(), or for the demo its own settings
   std::string logDirectory; // empty: log to standard error only
   std::string logLevel;
   bool help = false;
   std::vector<std::string> command;
};

int Usage(const std::string& problem)
{
   std::fprintf(stderr,
                "%s%susage: drctl [--config FILE] [--log-dir DIR] [--log-level LEVEL] COMMAND ...\n"
                "(drctl help lists the commands)\n",
                problem.empty() ? "" : "drctl: ", problem.empty() ? "" : (problem + "\n").c_str());
   return 2;
}

// The option's value at argv[i + 1]; empty when there is none.
std::string ValueAfter(int argc, char** argv, int i)
{
   return i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0 ? argv[i + 1] : std::string();
}

// Empty when the command line is sound, else what is wrong with it. The global options may stand
// anywhere before "--"; every word after it is the command's own.
std::string Parse(int argc, char** argv, Options& options)
{
   const std::vector<std::string>& global = DrCtl::GlobalValueOptions();
   std::string* values[] = {&options.configFile, &options.logDirectory, &options.logLevel};
   bool verbatim = false;
   for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      verbatim = verbatim || argument == "--";
      const auto named = std::find(global.begin(), global.end(), argument);
      if (verbatim || named == global.end()) {
         const bool help = !verbatim && (argument == "--help" || argument == "-h");
         options.help = options.help || help;
         if (!help) {
            options.command.push_back(argument);
         }
         continue;
      }
      std::string& value = *values[named - global.begin()];
      if (!value.empty()) {
         return argument + " is given twice";
      }
      value = ValueAfter(argc, argv, i++);
      if (value.empty()) {
         return argument + " needs a value";
      }
   }
   Basalt::Service::Logger check("drctl", nullptr);
   if (!options.logLevel.empty() && !check.SetLevelByName(options.logLevel)) {
      return "unknown log level '" + options.logLevel + "' (drctl --help names the levels)";
   }
   return std::string();
}

// drctl help [COMMAND...] [--man | --bash-completion], and COMMAND... --help: the help of the
// longest run of leading words that names commands.
int Help(std::vector<std::string> words)
{
   const bool man = DrCtl::TakeFlag(words, "--man");
   const bool completion = DrCtl::TakeFlag(words, "--bash-completion");
   if (man || completion) {
      if (!words.empty() || (man && completion)) {
         return DrCtl::PrintUsage("help", "help --man or --bash-completion takes nothing else");
      }
      man ? DrCtl::PrintManPage(DR_VERSION) : DrCtl::PrintBashCompletion();
      return 0;
   }
   const auto options = std::find_if(words.begin(), words.end(), [](const std::string& word) {
      return word.rfind("-", 0) == 0;
   });
   words.erase(options, words.end());
   for (size_t count = std::min<size_t>(words.size(), 2);; --count) {
      if (DrCtl::PrintHelp({words.begin(), words.begin() + static_cast<long>(count)})) {
         return 0;
      }
   }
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
   if (options.help || options.command[0] == "help") {
      return Help({options.command.begin() + (options.help ? 0 : 1), options.command.end()});
   }
   const std::string& command = options.command[0];
   if (command == "version" || command == "--version") {
      std::vector<std::string> rest(options.command.begin() + 1, options.command.end());
      const bool asJson = DrCtl::TakeFlag(rest, "--json");
      if (!rest.empty()) {
         return DrCtl::PrintUsage("version");
      }
      DrCtl::Record().Add("drctl ", "version", DR_VERSION).Print(asJson);
      return 0;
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
   return Usage("unknown command '" + command + "'");
}

} // namespace

int main(int argc, char** argv)
{
   Options options;
   const std::string problem = Parse(argc, argv, options);
   if (!problem.empty() || (options.command.empty() && !options.help)) {
      return Usage(problem);
   }
   try {
      return Run(options);
   } catch (...) {
      return DrCtl::ReportFailure();
   }
}
