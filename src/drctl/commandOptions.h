#pragma once
// The "--name value" options and positional words of one drctl command.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace DrCtl {

struct CommandOptions {
   std::vector<std::string> positional;
   std::map<std::string, std::string> named; // "--target" -> "/sdkTunnel"

   // Whether an option was given.
   bool Has(const std::string& name) const { return named.count(name) != 0; }
   std::string Get(const std::string& name, const std::string& fallback = std::string()) const
   {
      auto it = named.find(name);
      return it != named.end() ? it->second : fallback;
   }
};

// Empty when every option is one of allowed or flags, given once, and (not a flag) has its value;
// else what is wrong. Flags take no value; they are recorded with an empty one.
std::string ParseCommandOptions(const std::vector<std::string>& arguments, const std::set<std::string>& allowed,
                         CommandOptions& options, const std::set<std::string>& flags = {});

// Removes every flag from arguments; whether there was one.
bool TakeFlag(std::vector<std::string>& arguments, const std::string& flag);

// "host:port" or "[v6]:port"; false when it is not one.
bool SplitHostPort(const std::string& text, std::string& host, int& port);

} // namespace DrCtl
