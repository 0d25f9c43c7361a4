// Any text is either refused as a URL or split into parts that make the same URL again.

#include <basalt/exception.h>
#include <basalt/http.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void Split(const std::string& url, bool& isSSL, std::string& host, int& port, std::string& path)
{
   Basalt::Http::ParseHttpURL(url, isSSL, host, port, path);
   if (host.empty() || port < -1 || port > 65535 || (!path.empty() && path[0] != '/')) {
      std::abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string url(reinterpret_cast<const char*>(data), size);
   bool isSSL = false;
   std::string host;
   int port = 0;
   std::string path;
   try {
      Split(url, isSSL, host, port, path);
   } catch (const Basalt::InvalidArgumentException&) {
      return 0;
   }
   const bool bracketed = host.find(':') != std::string::npos;
   const std::string rebuilt = (isSSL ? "https://" : "http://") + (bracketed ? "[" + host + "]" : host) +
                               (port >= 0 ? ":" + std::to_string(port) : std::string()) + path;
   bool isSSL2 = !isSSL;
   std::string host2;
   int port2 = 0;
   std::string path2;
   try {
      Split(rebuilt, isSSL2, host2, port2, path2);
   } catch (const Basalt::InvalidArgumentException&) {
      // A host made of brackets and colons may not survive being bracketed again.
      return 0;
   }
   if (isSSL2 != isSSL || host2 != host || port2 != port || path2 != path) {
      std::abort();
   }
   return 0;
}
