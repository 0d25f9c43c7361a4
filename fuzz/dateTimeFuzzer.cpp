// Parsing any text either fails or yields a time that prints and parses back to itself.

#include <basalt/dateTime.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string text(reinterpret_cast<const char*>(data), size);
   Basalt::System::DateTime parsed;
   if (!Basalt::System::DateTime::Parse(text, parsed)) {
      return 0;
   }
   Basalt::System::DateTime again;
   if (!Basalt::System::DateTime::Parse(parsed.ToString(), again) || again != parsed) {
      std::abort();
   }
   return 0;
}
