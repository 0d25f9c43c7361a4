/*
 * Fills %1, %2 and so on from argument strings formatted beforehand; doubles are written in the
 * shortest text that reads back to the same value.
 */
#include <basalt/messageFormatter.h>

#include <charconv>

namespace Basalt::Service {

std::string FormatArgument(double v)
{
   char text[32];
   // to_chars without a precision gives the shortest round-trip form, which fits in 32 characters.
   const auto result = std::to_chars(text, text + sizeof text, v);
   return std::string(text, result.ptr);
}

} // namespace Basalt::Service

namespace Basalt::Service::Detail {

std::string Substitute(std::string_view format, const std::string* args, unsigned count)
{
   std::string out;
   out.reserve(format.size() + 16 * count);
   for (size_t i = 0; i < format.size(); ++i) {
      const char c = format[i];
      if (c != '%' || i + 1 == format.size()) {
         out += c;
         continue;
      }
      const char next = format[i + 1];
      if (next == '%') {
         out += '%';
         ++i;
         continue;
      }
      size_t end = i + 1;
      unsigned index = 0;
      // The digit loop stops once index reaches 1000, so long digit runs cannot overflow; later
      // digits are copied as text.
      while (end < format.size() && format[end] >= '0' && format[end] <= '9' && index < 1000) {
         index = index * 10 + static_cast<unsigned>(format[end] - '0');
         ++end;
      }
      // A lone "%", "%0" or an index beyond count keeps the percent sign and copies the digits as
      // text: "%12" with three arguments stays "%12".
      if (end == i + 1 || index == 0 || index > count) {
         out += c;
         continue;
      }
      out += args[index - 1];
      i = end - 1;
   }
   return out;
}

} // namespace Basalt::Service::Detail
