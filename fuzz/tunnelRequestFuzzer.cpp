// The front port's request reader: any bytes are incomplete, refused, or a head that fits them.

#include <orrery/tunnelProxy.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   const std::string_view bytes(reinterpret_cast<const char*>(data), size);
   Orrery::TunnelRequest request;
   size_t headLength = 0;
   if (Orrery::ParseTunnelRequest(bytes, request, headLength) == Orrery::TunnelRequestStatus::Complete &&
       (headLength > size || request.method.empty())) {
      std::abort();
   }
   return 0;
}
