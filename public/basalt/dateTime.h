#pragma once
// UTC wall-clock time with microsecond resolution.

#include <compare>
#include <cstdint>
#include <string>

namespace Basalt::System {

class DateTime {
public:
   constexpr DateTime() = default;
   constexpr explicit DateTime(int64_t microsSinceEpoch) : _micros(microsSinceEpoch) {}

   int64_t GetMicrosSinceEpoch() const { return _micros; }
   // "2026-12-12T21:16:16.123456Z"
   std::string ToString() const;
   // Parses the form ToString writes (fraction optional); false when text is not such a time.
   static bool Parse(const std::string& text, DateTime& result);

   auto operator<=>(const DateTime&) const = default;

private:
   int64_t _micros = 0;
};

DateTime GetUtcDateTime();

} // namespace Basalt::System
