// Parsing any text either fails or yields a time that prints in the full form and parses back to
// itself.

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
   const std::string written = parsed.ToString();
   Basalt::System::DateTime again;
   if (written.size() != 27 || !Basalt::System::DateTime::Parse(written, again) || again != parsed) {
      std::abort();
   }
   return 0;
}
