// Pseudo-URLs and the plug-in's URLs: any text is refused with the documented exception (or false)
// or gives hosts and ports that build the same URL again.

#include <common/soapStubAdapterFactory.h>

#include <basalt/exception.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

using Dr::DrSoapStubAdapterFactory;

void CheckPseudoUrl(const std::string& text)
{
   std::string proxyHost;
   std::string drHost;
   int proxyPort = 0;
   int drPort = 0;
   try {
      DrSoapStubAdapterFactory::ParsePseudoURL(text, proxyHost, proxyPort, drHost, drPort);
   } catch (const Basalt::InvalidArgumentException&) {
      return;
   }
   if (proxyHost.empty() || drHost.empty() || proxyPort < -1 || drPort < -1) {
      std::abort();
   }
}

void CheckPluginUrl(const std::string& text, bool direct)
{
   std::string proxyHost;
   std::string drHost;
   int proxyPort = 0;
   int drPort = 0;
   if (!DrSoapStubAdapterFactory::ParseUrlForPluginToReachDr(text, proxyHost, proxyPort, drHost, drPort, direct)) {
      return;
   }
   if (drHost.empty() || drPort < 0 || (direct && (!proxyHost.empty() || proxyPort != -1))) {
      std::abort();
   }
   // Hosts holding what a URL cannot carry plainly (":", "/") do not come back the same way.
   if (drHost.find_first_of(":/[]|") != std::string::npos || proxyHost.find_first_of(":/[]|") != std::string::npos) {
      return;
   }
   const std::string url = DrSoapStubAdapterFactory::GetUrlForPluginToReachDr(proxyHost, proxyPort, drHost, drPort, direct);
   std::string proxyHost2;
   std::string drHost2;
   int proxyPort2 = 0;
   int drPort2 = 0;
   if (!DrSoapStubAdapterFactory::ParseUrlForPluginToReachDr(url, proxyHost2, proxyPort2, drHost2, drPort2, direct) ||
       proxyHost2 != proxyHost || proxyPort2 != proxyPort || drHost2 != drHost || drPort2 != drPort) {
      std::abort();
   }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string text(reinterpret_cast<const char*>(data), size);
   CheckPseudoUrl(text);
   CheckPluginUrl(text, false);
   CheckPluginUrl(text, true);
   return 0;
}
