#pragma once
// Positional message formatting: "%1 of %2" filled from typed arguments.

#include <basalt/object.h>

#include <concepts>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace Basalt::Service {

// How one argument prints. Overload FormatArgument(const T&) in T's namespace to change it.
inline std::string FormatArgument(const std::string& s) { return s; }
inline std::string FormatArgument(std::string_view s) { return std::string(s); }
inline std::string FormatArgument(const char* s) { return s ? s : "(null)"; }
inline std::string FormatArgument(bool b) { return b ? "true" : "false"; }
inline std::string FormatArgument(const Object* o) { return o ? o->ToString() : "(null pointer)"; }
template <typename T>
   requires std::is_integral_v<T>
std::string FormatArgument(T v)
{
   return std::to_string(v);
}
// The shortest text that reads back as the same value ("1.5", "0.1", "1e+20").
std::string FormatArgument(double v);

namespace Detail {
template <typename T>
concept HasFormatArgument = requires(const T& v) {
   { FormatArgument(v) } -> std::convertible_to<std::string>;
};
template <typename T>
std::string ToArgumentText(const T& v)
{
   if constexpr (HasFormatArgument<T>) {
      return FormatArgument(v);
   } else {
      std::ostringstream out;
      out << v;
      return out.str();
   }
}
std::string Substitute(std::string_view format, const std::string* args, unsigned count);
} // namespace Detail

class MessageFormatter {
public:
   // "%N" becomes the N-th argument (1-based); "%%" a single "%"; a placeholder without an
   // argument stays as it is.
   template <typename... Args>
   static std::string ASPrint(std::string_view format, const Args&... args)
   {
      if constexpr (sizeof...(Args) == 0) {
         return Detail::Substitute(format, nullptr, 0);
      } else {
         const std::string texts[] = {Detail::ToArgumentText(args)...};
         return Detail::Substitute(format, texts, sizeof...(Args));
      }
   }
};

} // namespace Basalt::Service
