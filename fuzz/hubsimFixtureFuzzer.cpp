// Inventory fixtures: any text either loads or is refused with Basalt::Exception.

#include <hubsim/hub.h>

#include <basalt/exception.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   HubSim::HubOptions options;
   options.fixtureJson.assign(reinterpret_cast<const char*>(data), size);
   if (options.fixtureJson.empty()) {
      return 0; // empty text means the built-in inventory
   }
   try {
      HubSim::Hub hub(options);
   } catch (const Basalt::Exception&) {
   }
   return 0;
}
