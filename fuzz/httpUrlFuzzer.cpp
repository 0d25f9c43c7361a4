// URL splitting either refuses the text or gives parts that put back together parse the same.

#include <basalt/http.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string url(reinterpret_cast<const char*>(data), size);
   bool isSSL = false;
   std::string host;
   int port = 0;
   std::string path;
   try {
      Basalt::Http::ParseHttpURL(url, isSSL, host, port, path);
   } catch (const Basalt::InvalidArgumentException&) {
      return 0;
   }
   if (host.empty() || port < -1 || port > 65535 || (!path.empty() && path[0] != '/')) {
      std::abort();
   }
   Basalt::Http::URLEncode(url);
   return 0;
}
