/*
 * Implements drctl config on the application's configuration: get, set, unset and list of settings
 * named by dotted keys. Set and Unset map the key to its configuration path with GetConfigKey and
 * change it through Config::Change. List prints the paths back in dotted form.
 */
#include "configCommand.h"

#include "commandOptions.h"
#include "helpText.h"

#include <common/config.h>

#include <basalt/application.h>
#include <basalt/config.h>

#include <nlohmann/json.hpp>

#include <cstdio>

namespace DrCtl {

namespace {

int Get(const std::string& key, bool asJson)
{
   std::vector<std::string> children;
   // A key that does not exist fails here; one with children is a group and has no single value to
   // print.
   if (!Dr::Config::ElementChildren(key, &children)) {
      std::fprintf(stderr, "drctl: no setting '%s'\n", key.c_str());
      return 1;
   }
   if (!children.empty()) {
      std::fprintf(stderr, "drctl: '%s' is a group of settings; 'drctl config list %s' shows them\n", key.c_str(),
                   key.c_str());
      return 1;
   }
   const std::string value = Dr::Config::GetString(std::string(), key);
   // With --json the value is printed as an object of the one key and its value, indented by two.
   std::printf("%s\n", asJson ? nlohmann::json{{key, value}}.dump(2).c_str() : value.c_str());
   return 0;
}

// Applied to the file as it is now, under the writers' lock, so that parallel runs keep each
// other's changes.
int Set(const std::string& key, const std::string& value)
{
   const std::string path = Dr::Config::GetConfigKey(key);
   Basalt::Ref<Basalt::Service::Config> config;
   Basalt::Service::GetApp()->GetConfig(config);
   config->Change([&](Basalt::Service::Config::View& view) { view.SetString(path, value); });
   return 0;
}

int Unset(const std::string& key)
{
   const std::string path = Dr::Config::GetConfigKey(key);
   Basalt::Ref<Basalt::Service::Config> config;
   Basalt::Service::GetApp()->GetConfig(config);
   bool removed = false;
   // removed is set inside the change callback and read after Change returns.
   config->Change([&](Basalt::Service::Config::View& view) { removed = view.RemoveElement(path); });
   if (!removed) {
      std::fprintf(stderr, "drctl: no setting '%s'\n", key.c_str());
      return 1;
   }
   return 0;
}

int List(const std::string& key, bool asJson)
{
   Basalt::Ref<Basalt::Service::Config> config;
   Basalt::Service::GetApp()->GetConfig(config);
   nlohmann::json settings = nlohmann::json::object();
   // An empty key is passed as it is, listing every setting; any other key lists only what lies
   // under it.
   for (const auto& [path, value] : config->List(key.empty() ? key : Dr::Config::GetConfigKey(key))) {
      if (asJson) {
         settings[Dr::Config::GetDottedKey(path)] = value;
      } else {
         std::printf("%s = %s\n", Dr::Config::GetDottedKey(path).c_str(), value.c_str());
      }
   }
   if (asJson) {
      std::printf("%s\n", settings.dump(2).c_str());
   }
   return 0;
}

int Usage()
{
   return PrintUsage("config");
}

} // namespace

int RunConfigCommand(std::vector<std::string> arguments)
{
   const bool asJson = TakeFlag(arguments, "--json");
   if (arguments.empty()) {
      return Usage();
   }
   const std::string& verb = arguments[0];
   if (verb == "get" && arguments.size() == 2) {
      return Get(arguments[1], asJson);
   }
   // set and unset print nothing on success, so --json with them is a usage error.
   if (verb == "set" && arguments.size() == 3 && !asJson) {
      return Set(arguments[1], arguments[2]);
   }
   if (verb == "unset" && arguments.size() == 2 && !asJson) {
      return Unset(arguments[1]);
   }
   if (verb == "list" && arguments.size() <= 2) {
      return List(arguments.size() == 2 ? arguments[1] : std::string(), asJson);
   }
   return Usage();
}

} // namespace DrCtl
