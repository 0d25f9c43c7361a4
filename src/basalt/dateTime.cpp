#include <basalt/dateTime.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace Basalt::System {

namespace {

int DaysInMonth(int year, int month)
{
   static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
   const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
   return month == 2 && leap ? 29 : days[month - 1];
}

// 9999-12-31T23:59:59.999999Z: later times have no four-digit year.
constexpr int64_t LastWritable = 253'402'300'799'999'999;

bool IsDigit(char c)
{
   return c >= '0' && c <= '9';
}

// Reads exactly count decimal digits at text[at] into value.
bool ReadField(const std::string& text, size_t& at, size_t count, int& value)
{
   if (text.size() - at < count) {
      return false;
   }
   value = 0;
   for (const size_t end = at + count; at < end; ++at) {
      if (!IsDigit(text[at])) {
         return false;
      }
      value = value * 10 + (text[at] - '0');
   }
   return true;
}

bool Expect(const std::string& text, size_t& at, char c)
{
   if (at >= text.size() || text[at] != c) {
      return false;
   }
   ++at;
   return true;
}

} // namespace

std::string DateTime::ToString() const
{
   // Rounded down, without the overflow that subtracting first would risk near the type's minimum.
   int64_t seconds = _micros / 1'000'000;
   int64_t fraction = _micros % 1'000'000;
   if (fraction < 0) {
      fraction += 1'000'000;
      --seconds;
   }
   const std::time_t t = static_cast<std::time_t>(seconds);
   std::tm tm{};
   gmtime_r(&t, &tm);
   char text[96]; // room for any field values, not only real dates
   std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                 static_cast<long long>(fraction));
   return text;
}

bool DateTime::Parse(const std::string& text, DateTime& result)
{
   // Exactly the digits ToString writes: no blanks, no signs, a four-digit year.
   size_t at = 0;
   int year = 0;
   int month = 0;
   int day = 0;
   int hour = 0;
   int minute = 0;
   int second = 0;
   if (!ReadField(text, at, 4, year) || !Expect(text, at, '-') || !ReadField(text, at, 2, month) ||
       !Expect(text, at, '-') || !ReadField(text, at, 2, day) || !Expect(text, at, 'T') ||
       !ReadField(text, at, 2, hour) || !Expect(text, at, ':') || !ReadField(text, at, 2, minute) ||
       !Expect(text, at, ':') || !ReadField(text, at, 2, second)) {
      return false;
   }
   int64_t micros = 0;
   if (Expect(text, at, '.')) {
      const size_t digits = at;
      int64_t scale = 100'000;
      for (; at < text.size() && IsDigit(text[at]); ++at) {
         micros += (text[at] - '0') * scale;
         scale /= 10;
      }
      if (at == digits) {
         return false;
      }
   }
   // Second 60 is a leap second: it reads as the first second of the next minute.
   if (at + 1 != text.size() || text[at] != 'Z' || month < 1 || month > 12 || day < 1 ||
       day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) {
      return false;
   }
   std::tm tm{};
   tm.tm_year = year - 1900;
   tm.tm_mon = month - 1;
   tm.tm_mday = day;
   tm.tm_hour = hour;
   tm.tm_min = minute;
   tm.tm_sec = second;
   const int64_t parsed = static_cast<int64_t>(timegm(&tm)) * 1'000'000 + micros;
   // A leap second at the very end of year 9999 would need a five-digit year to be written back.
   if (parsed > LastWritable) {
      return false;
   }
   result = DateTime(parsed);
   return true;
}

DateTime GetUtcDateTime()
{
   using namespace std::chrono;
   return DateTime(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

} // namespace Basalt::System
