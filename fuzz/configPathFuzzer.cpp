// Any key converts to a path, and any path is either refused with an error or stored and read back,
// in a configuration of its own for each input.

#include <common/config.h>

#include <basalt/config.h>
#include <basalt/exception.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const Basalt::Ref<Basalt::Service::Config> config(new Basalt::Service::Config("/dev/null"));
   const std::string key(reinterpret_cast<const char*>(data), size);
   const std::string path = Dr::Config::GetConfigKey(key);
   if (path.size() != key.size()) {
      std::abort();
   }
   Basalt::Ref<Basalt::Service::Config::View> view;
   config->GetView(view);
   try {
      view->SetString(path, "v");
   } catch (const Basalt::InvalidArgumentException&) {
      return 0;
   }
   std::string value;
   view->GetString(path, value);
   if (value != "v") {
      std::abort();
   }
   return 0;
}
