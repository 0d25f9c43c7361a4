// Parses a product version with the installed library: its headers compile, its libraries link and load.
#include <common/productVersion.h>

#include <cstdio>

int main()
{
   unsigned major = 0;
   unsigned minor = 0;
   unsigned patch = 0;
   if (!Dr::ParseProductVersion("4.1.2", major, minor, patch) || major != 4 || minor != 1 || patch != 2) {
      std::puts("the installed library did not parse 4.1.2");
      return 1;
   }
   std::puts("the installed library parsed 4.1.2");
   return 0;
}
