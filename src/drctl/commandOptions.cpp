#include "commandOptions.h"

#include <charconv>

namespace DrCtl {

std::string ParseCommandOptions(const std::vector<std::string>& arguments, const std::set<std::string>& allowed,
                                CommandOptions& options, const std::set<std::string>& flags)
{
   for (size_t i = 0; i < arguments.size(); ++i) {
      const std::string& argument = arguments[i];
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
      if (!flag && (i + 1 == arguments.size() || arguments[i + 1].rfind("--", 0) == 0)) {
         return argument + " needs a value";
      }
      options.named[argument] = flag ? std::string() : arguments[++i];
   }
   return std::string();
}

bool TakeFlag(std::vector<std::string>& arguments, const std::string& flag)
{
   return std::erase(arguments, flag) != 0;
}

bool SplitHostPort(const std::string& text, std::string& host, int& port)
{
   const size_t colon = text.rfind(':');
   if (colon == std::string::npos || colon == 0) {
      return false;
   }
   host = text.substr(0, colon);
   if (host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
   }
   const char* begin = text.data() + colon + 1;
   const char* end = text.data() + text.size();
   const auto [stop, error] = std::from_chars(begin, end, port);
   return !host.empty() && error == std::errc() && stop == end && begin != end && port >= 0 && port <= 65535;
}

} // namespace DrCtl
