// drctl: the administrators' command-line tool over the DR common library.

#include "demo.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int Usage(FILE* out)
{
   std::fprintf(out,
                "usage: drctl <command>\n"
                "commands:\n"
                "  version   print the tool's version\n"
                "  demo      run a few local tasks and show how their state and progress change\n");
   return out == stderr ? 2 : 0;
}

} // namespace

int main(int argc, char** argv)
{
   if (argc < 2) {
      return Usage(stderr);
   }
   const std::string command = argv[1];
   if (command == "version" || command == "--version") {
      std::printf("drctl %s\n", DR_VERSION);
      return 0;
   }
   if (command == "demo") {
      return DrCtl::RunDemo();
   }
   if (command == "help" || command == "--help" || command == "-h") {
      return Usage(stdout);
   }
   std::fprintf(stderr, "drctl: unknown command '%s'\n", command.c_str());
   return Usage(stderr);
}
