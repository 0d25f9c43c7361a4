// Any reply header either has no status line or one whose code is a number that fits.

#include <common/tunnel.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   // The tunnel reads at most this much of a reply.
   if (size > Dr::TunnelReplyBufferSize) {
      return 0;
   }
   const std::string header(reinterpret_cast<const char*>(data), size);
   int code = -1;
   // The pattern's unescaped dot takes any character after "HTTP/1".
   if (Dr::ParseHttpStatusLine(header, code) && (code < 0 || header.compare(0, 6, "HTTP/1") != 0)) {
      std::abort();
   }
   return 0;
}
