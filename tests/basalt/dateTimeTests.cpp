/*
 * Checks DateTime, a count of microseconds since the Unix epoch. ToString writes UTC as a
 * four-digit year, T, time, six fraction digits and Z. Parse reads that form strictly: it accepts
 * shorter fractions and leap second 60, and leaves its output unchanged on failure. Values compare
 * by their microsecond count, and GetUtcDateTime agrees with the system clock.
 */
#include <basalt/dateTime.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

using Basalt::System::DateTime;

namespace {

TEST(DateTimeTest, ToStringWritesUtcWithMicroseconds)
{
   struct Case {
      int64_t micros;
      const char* text;
   };
   const Case cases[] = {
      {0, "1970-01-01T00:00:00.000000Z"},
      {1, "1970-01-01T00:00:00.000001Z"},
      {999'999, "1970-01-01T00:00:00.999999Z"},
      {1'000'000, "1970-01-01T00:00:01.000000Z"},
      {1'797'110'176'123'456, "2026-12-12T21:16:16.123456Z"},
      {951'782'400'000'000, "2000-02-29T00:00:00.000000Z"},
      {253'402'300'799'999'999, "9999-12-31T23:59:59.999999Z"},
      // Before the epoch the fraction still counts forward from the whole second.
      {-1, "1969-12-31T23:59:59.999999Z"},
      {-1'000'000, "1969-12-31T23:59:59.000000Z"},
      {-1'500'000, "1969-12-31T23:59:58.500000Z"},
   };
   for (const Case& c : cases) {
      EXPECT_EQ(DateTime(c.micros).ToString(), c.text) << c.micros;
   }
}

TEST(DateTimeTest, TimesOutsideFourDigitYearsAreWrittenButNotReadBack)
{
   for (int64_t micros : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                          int64_t{-62'167'219'200'000'001}, int64_t{253'402'300'800'000'000}}) {
      DateTime parsed;
      EXPECT_FALSE(DateTime::Parse(DateTime(micros).ToString(), parsed)) << micros;
   }
}

TEST(DateTimeTest, ParseReadsWhatToStringWrites)
{
   for (int64_t micros : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{-1'500'000}, int64_t{1'797'110'176'123'456},
                          int64_t{951'782'400'000'000}, int64_t{253'402'300'799'999'999}}) {
      DateTime parsed;
      ASSERT_TRUE(DateTime::Parse(DateTime(micros).ToString(), parsed)) << micros;
      EXPECT_EQ(parsed.GetMicrosSinceEpoch(), micros);
   }
   // The current time carries arbitrary microseconds, and it must come back equal.
   const DateTime now = Basalt::System::GetUtcDateTime();
   DateTime parsed;
   ASSERT_TRUE(DateTime::Parse(now.ToString(), parsed));
   EXPECT_EQ(parsed, now);
}

TEST(DateTimeTest, ParseAcceptsShorterFractionsAndNone)
{
   struct Case {
      const char* text;
      int64_t micros;
   };
   // A shorter fraction is padded on the right, so .1 is 100'000 microseconds and .123 is 123'000.
   const Case cases[] = {
      {"2026-12-12T21:16:16Z", 1'797'110'176'000'000},
      {"2026-12-12T21:16:16.1Z", 1'797'110'176'100'000},
      {"2026-12-12T21:16:16.123Z", 1'797'110'176'123'000},
      {"2026-12-12T21:16:16.000001Z", 1'797'110'176'000'001},
   };
   for (const Case& c : cases) {
      DateTime parsed;
      ASSERT_TRUE(DateTime::Parse(c.text, parsed)) << c.text;
      EXPECT_EQ(parsed.GetMicrosSinceEpoch(), c.micros) << c.text;
   }
}

TEST(DateTimeTest, ParseRejectsTextThatIsNotSuchATime)
{
   const char* const texts[] = {
      "",
      "now",
      "2026-12-12",
      "2026-12-12T21:16:16",          // no zone
      "2026-12-12T21:16:16+01:00",    // another zone
      "2026-12-12T21:16:16.123456Zx", // trailing text
      "2026-12-12 21:16:16Z",
      "2026-13-12T21:16:16Z",
      "2026-00-12T21:16:16Z",
      "2026-12-00T21:16:16Z",
      "2026-12-32T21:16:16Z",
      "2026-12-12T24:00:00Z",
      "2026-12-12T21:60:00Z",
      "2026-12-12T21:16:61Z",
      "2026-02-30T00:00:00Z", // no such day
      "2025-02-29T00:00:00Z", // not a leap year
      "2026-04-31T00:00:00Z",
      "2026-12-12T-1:16:16Z",
      "2026-12-12T21:-1:16Z",
      "2026-12-12T21:16:-1Z",
      "2026-12--1T21:16:16Z",
      // Blanks, signs and short fields that a scanf-style reader would let through.
      " 2026-12-12T21:16:16Z",
      "2026-12-12T 1:16:16Z",
      "2026-12-12T21:16: 6Z",
      "2026- 1-12T21:16:16Z",
      "2026-12-12T+1:16:16Z",
      "2026-+1-12T21:16:16Z",
      "+026-12-12T21:16:16Z",
      "-001-12-12T21:16:16Z",
      "-2026-12-12T21:16:16Z",
      "226-12-12T21:16:16Z",
      "2026-1-12T21:16:16Z",
      "20260-12-12T21:16:16Z",
      "2026-12-12T21:16:16.Z", // a dot without digits
      "2026-12-12T21:16:16.+1Z",
      "2026-12-12T21:16:16. 1Z",
      // Rolls into year 10000, which has no four-digit form to be written back in.
      "9999-12-31T23:59:60Z",
      "9999-12-31T23:59:60.5Z",
   };
   for (const char* text : texts) {
      // The result is preset to 12345 so the test can detect a failed parse that wrote to it
      // anyway.
      DateTime parsed(12345);
      EXPECT_FALSE(DateTime::Parse(text, parsed)) << text;
      EXPECT_EQ(parsed.GetMicrosSinceEpoch(), 12345) << "a failed parse leaves the result alone: " << text;
   }
}

TEST(DateTimeTest, ParseReadsLeapSecondsAndTheEndsOfTheWritableRange)
{
   struct Case {
      const char* text;
      const char* readBack;
   };
   // Second 60 rolls into the next minute, so 2026-12-31T23:59:60Z reads back as 2027's first
   // instant. Year 0000 and the last microsecond of 9999 are both ends of the range that
   // round-trips.
   const Case cases[] = {
      {"2026-12-31T23:59:60Z", "2027-01-01T00:00:00.000000Z"},
      {"2026-06-30T23:59:60.25Z", "2026-07-01T00:00:00.250000Z"},
      {"9999-12-31T23:59:59.999999Z", "9999-12-31T23:59:59.999999Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00.000000Z"},
   };
   for (const Case& c : cases) {
      DateTime parsed;
      ASSERT_TRUE(DateTime::Parse(c.text, parsed)) << c.text;
      EXPECT_EQ(parsed.ToString(), c.readBack);
      DateTime again;
      ASSERT_TRUE(DateTime::Parse(parsed.ToString(), again)) << c.text;
      EXPECT_EQ(again, parsed) << c.text;
   }
}

TEST(DateTimeTest, ParseAcceptsTheLastDayOfEachMonth)
{
   const char* const texts[] = {"2024-02-29T00:00:00Z", "2026-01-31T00:00:00Z", "2026-04-30T00:00:00Z",
                                "2026-12-31T23:59:59Z"};
   for (const char* text : texts) {
      DateTime parsed;
      ASSERT_TRUE(DateTime::Parse(text, parsed)) << text;
      // Only the first 19 characters are compared: the date and time without the fraction.
      EXPECT_EQ(parsed.ToString().substr(0, 19), std::string(text).substr(0, 19));
   }
}

TEST(DateTimeTest, ComparesByTime)
{
   EXPECT_LT(DateTime(1), DateTime(2));
   EXPECT_EQ(DateTime(5), DateTime(5));
   EXPECT_GT(DateTime(0), DateTime(-1));
   EXPECT_EQ(DateTime().GetMicrosSinceEpoch(), 0);
}

TEST(DateTimeTest, GetUtcDateTimeFollowsTheSystemClock)
{
   using namespace std::chrono;
   // The reading is bracketed by two system-clock samples, so it must fall between them.
   const int64_t before = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
   const int64_t now = Basalt::System::GetUtcDateTime().GetMicrosSinceEpoch();
   const int64_t after = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
   EXPECT_GE(now, before);
   EXPECT_LE(now, after);
}

} // namespace
