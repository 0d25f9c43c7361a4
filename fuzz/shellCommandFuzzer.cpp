// Any line is either split into words or refused; words that the logged command line can carry
// (no single quotes, no blanks but spaces, not empty) read back from it unchanged.

#include <common/sysCommand/sysCommandLine.h>

#include <basalt/exception.h>
#include <basalt/stringUtil.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool LoggedLineCarries(const std::string& word)
{
   return !word.empty() && word.find_first_of("'\t\n\r") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string line(reinterpret_cast<const char*>(data), size);
   std::vector<std::string> words;
   try {
      words = Basalt::StringUtil::ParseShellCommand(line);
   } catch (const Basalt::InvalidArgumentException&) {
      return 0;
   }
   std::vector<std::string> carried;
   for (const std::string& word : words) {
      if (LoggedLineCarries(word)) {
         carried.push_back(word);
      }
   }
   if (carried.empty()) {
      return 0;
   }
   const std::string logged =
      Dr::SysCommandLinePosix::CommandLine(carried.front(), {carried.begin() + 1, carried.end()});
   if (Basalt::StringUtil::ParseShellCommand(logged) != carried) {
      std::abort();
   }
   return 0;
}
