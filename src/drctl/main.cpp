// drctl: the administrators' command-line tool over the DR common library.

#include "configCommand.h"
#include "demo.h"

#include <basalt/application.h>
#include <basalt/config.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

struct Options {
   std::string configFile = "./config.xml";
   std::vector<std::string> command;
};

int Usage(FILE* out)
{
   std::fprintf(out,
                "usage: drctl [--config FILE] <command>\n"
                "commands:\n"
                "  version                 print the tool's version\n"
                "  demo                    run a few local tasks and show how their state and progress change\n"
                "  config get KEY          print a setting (keys are dotted: extension.key)\n"
                "  config set KEY VALUE    store a setting and write the configuration file\n"
                "  config list [KEY]       print every setting, or those under KEY\n"
                "options:\n"
                "  --config FILE           the configuration file (default ./config.xml)\n");
   return out == stderr ? 2 : 0;
}

// False when the command line is malformed.
bool Parse(int argc, char** argv, Options& options)
{
   for (int i = 1; i < argc; ++i) {
      const std::string argument = argv[i];
      if (!options.command.empty()) {
         options.command.push_back(argument);
      } else if (argument == "--config") {
         if (++i == argc) {
            return false;
         }
         options.configFile = argv[i];
      } else {
         options.command.push_back(argument);
      }
   }
   return !options.command.empty();
}

void LoadConfiguration(const std::string& file)
{
   Basalt::Ref<Basalt::Service::Config> config;
   Basalt::Service::Config::Load(file, config);
   Basalt::Service::GetApp()->SetConfig(config.Get());
}

int Run(const Options& options)
{
   const std::string& command = options.command[0];
   if (command == "version" || command == "--version") {
      std::printf("drctl %s\n", DR_VERSION);
      return 0;
   }
   if (command == "help" || command == "--help" || command == "-h") {
      return Usage(stdout);
   }
   LoadConfiguration(options.configFile);
   if (command == "demo") {
      return DrCtl::RunDemo();
   }
   if (command == "config") {
      return DrCtl::RunConfigCommand({options.command.begin() + 1, options.command.end()});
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
   } catch (const std::exception& e) {
      std::fprintf(stderr, "drctl: %s\n", e.what());
      return 1;
   }
}
