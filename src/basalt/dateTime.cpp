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

} // namespace

std::string DateTime::ToString() const
{
   const int64_t seconds = _micros >= 0 ? _micros / 1'000'000 : (_micros - 999'999) / 1'000'000;
   const int64_t fraction = _micros - seconds * 1'000'000;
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
   std::tm tm{};
   int consumed = 0;
   if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                   &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6) {
      return false;
   }
   int64_t micros = 0;
   size_t at = static_cast<size_t>(consumed);
   if (at < text.size() && text[at] == '.') {
      int64_t scale = 100'000;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
         micros += (text[at] - '0') * scale;
         scale /= 10;
      }
   }
   if (at + 1 != text.size() || text[at] != 'Z' || tm.tm_mon < 1 || tm.tm_mon > 12 || tm.tm_mday < 1 ||
       tm.tm_mday > DaysInMonth(tm.tm_year, tm.tm_mon) || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
       tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
      return false;
   }
   tm.tm_year -= 1900;
   tm.tm_mon -= 1;
   result = DateTime(static_cast<int64_t>(timegm(&tm)) * 1'000'000 + micros);
   return true;
}

DateTime GetUtcDateTime()
{
   using namespace std::chrono;
   return DateTime(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

} // namespace Basalt::System
