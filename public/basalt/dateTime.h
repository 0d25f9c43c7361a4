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
   // Parses the form ToString writes, digit for digit, except that the fraction may be left out or
   // have other lengths (digits past the microsecond are dropped). Second 60, a leap second, reads
   // as the first second of the next minute. False when text is not such a time, or when the time
   // is past 9999-12-31T23:59:59.999999Z, which ToString cannot write back in four digits.
   static bool Parse(const std::string& text, DateTime& result);

   auto operator<=>(const DateTime&) const = default;

private:
   int64_t _micros = 0;
};

DateTime GetUtcDateTime();

} // namespace Basalt::System
