// Any bytes in any blocks: the ring buffer keeps exactly the newest bytes, and its text is those
// bytes without at most three partial bytes at either end, or a refusal. A stream that is UTF-8
// throughout comes out as UTF-8, and is never refused once at least a whole character's worth
// (four bytes) is kept: fewer bytes may all be the tail of one character.

#include <common/sysCommand/utf8RingBuffer.h>

#include <basalt/exception.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Strict UTF-8 without NUL bytes (which the buffer does not take as text at its ends).
bool IsUtf8WithoutNul(const std::string& s)
{
   for (size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      size_t length = c == 0 ? 0 : c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                                   : c >= 0xF0 && c <= 0xF4                                ? 4
                                                                                           : 0;
      if (length == 0 || i + length > s.size()) {
         return false;
      }
      for (size_t k = 1; k < length; ++k) {
         if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            return false;
         }
      }
      i += length;
   }
   return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
   if (size < 2) {
      return 0;
   }
   const unsigned maxSize = data[0];
   const unsigned blockLimit = data[1] % 16 + 1;
   const std::string stream(reinterpret_cast<const char*>(data + 2), size - 2);
   Dr::Utf8RingBuffer buffer(maxSize);
   for (size_t at = 0; at < stream.size();) {
      const size_t length = std::min<size_t>(blockLimit - at % blockLimit, stream.size() - at);
      Dr::ReadBlock block(new char[length + 1]);
      std::memcpy(block.get(), stream.data() + at, length);
      buffer.Append(block, static_cast<unsigned>(length));
      at += length;
   }
   const std::string kept = stream.substr(stream.size() - std::min<size_t>(maxSize, stream.size()));
   std::vector<char> raw;
   if (std::string(buffer.GetRaw(raw).data(), raw.size()) != kept || buffer.Size() != kept.size()) {
      std::abort();
   }
   std::string text;
   try {
      buffer.GetText(text);
   } catch (const Basalt::InvalidFormatStringException&) {
      if (IsUtf8WithoutNul(stream) && kept.size() >= 4) {
         std::abort();
      }
      return 0;
   }
   const unsigned lead = buffer.LeadingPartialBytes();
   const unsigned trail = buffer.TrailingPartialBytes();
   if (lead > 3 || trail > 3 || lead + trail > kept.size() || text != kept.substr(lead, kept.size() - lead - trail)) {
      std::abort();
   }
   if (IsUtf8WithoutNul(stream) && (trail != 0 || !IsUtf8WithoutNul(text))) {
      std::abort();
   }
   return 0;
}
