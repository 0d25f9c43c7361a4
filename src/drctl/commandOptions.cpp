/*
 * Parses drctl command words into positional words and named options, and splits host:port text.
 */
#include "commandOptions.h"

#include <basalt/http.h>

#include <string_view>

namespace DrCtl {

std::string ParseCommandOptions(const std::vector<std::string>& arguments, const std::set<std::string>& allowed,
                                CommandOptions& options, const std::set<std::string>& flags)
{
   for (size_t i = 0; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
      // Any word not starting with "--" is positional, wherever it stands.
      if (argument.rfind("--", 0) != 0) {
         options.positional.push_back(argument);
         continue;
      }
      const bool flag = flags.count(argument) != 0;
      if (!flag && allowed.count(argument) == 0) {
         return "unknown option " + argument;
      }
      if (options.Has(argument)) {
         return argument + " is given twice";
      }
      // A value may not itself start with "--": "--target --json" reports that --target needs a
      // value rather than taking --json.
      if (!flag && (i + 1 == arguments.size() || arguments[i + 1].rfind("--", 0) == 0)) {
         return argument + " needs a value";
      }
      // A flag is stored with an empty value; otherwise the next word is consumed as the value and
      // skipped.
      options.named[argument] = flag ? std::string() : arguments[++i];
   }
   return std::string();
}

bool TakeFlag(std::vector<std::string>& arguments, const std::string& flag)
{
   // Erases every copy of the flag, so it may stand anywhere and appear more than once.
   return std::erase(arguments, flag) != 0;
}

bool SplitHostPort(const std::string& text, std::string& host, int& port)
{
   // Splits at the last colon, so "[::1]:443" gives host "::1" and port 443 once the brackets are
   // stripped; ":80" is refused.
   const size_t colon = text.rfind(':');
   if (colon == std::string::npos || colon == 0) {
      return false;
   }
   host = text.substr(0, colon);
   if (host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
   }
   return !host.empty() && Basalt::Http::ParsePort(std::string_view(text).substr(colon + 1), port);
}

} // namespace DrCtl
