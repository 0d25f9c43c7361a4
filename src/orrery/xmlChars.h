#pragma once
// The characters XML 1.0 allows, for the reader and the writer alike: tab, line feed, carriage
// return, and the rest of Unicode from space on, without surrogates and U+FFFE and U+FFFF. A
// strict peer refuses a document with any other, even as a character reference.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Orrery::Soap {

inline bool IsXmlChar(uint32_t code)
{
   return code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
          (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
}

// The length of the UTF-8 sequence text begins with when it encodes a character XML allows (in
// its shortest form); 0 when it does not, or text is empty.
inline size_t XmlCharLength(std::string_view text)
{
   if (text.empty()) {
      return 0;
   }
   const auto lead = static_cast<unsigned char>(text[0]);
   size_t length = 1;
   uint32_t code = lead;
   uint32_t least = 0;
   if (lead >= 0xF5 || (lead >= 0x80 && lead < 0xC2)) {
      return 0; // not a lead byte, or one of a form longer than needed
   }
   if (lead >= 0xF0) {
      length = 4;
      code = lead & 0x07;
      least = 0x10000;
   } else if (lead >= 0xE0) {
      length = 3;
      code = lead & 0x0F;
      least = 0x800;
   } else if (lead >= 0xC2) {
      length = 2;
      code = lead & 0x1F;
      least = 0x80;
   }
   if (text.size() < length) {
      return 0;
   }
   for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[i]);
      if ((next & 0xC0) != 0x80) {
         return 0;
      }
      code = (code << 6) | (next & 0x3F);
   }
   return code >= least && IsXmlChar(code) ? length : 0;
}

} // namespace Orrery::Soap
