/*
 * Tests Timestamp and its parsers on fixed inputs, checking parsed instants, written forms,
 * calendar and exact arithmetic, and the year-range flag. Tests that depend on local time use the
 * InZagreb fixture, which sets TZ to a zone with summer time and restores it afterwards, so the
 * results do not depend on the machine's zone. Expected instants are built with at() from civil
 * fields. The far-year cases also check that the timefmt Zoned helpers agree with Timestamp.
 */
#include "base/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/timefmt.h"

namespace base {
namespace {

using namespace std::chrono;

// Runs a test in a zone with summer time, so that "local" is not UTC.
class InZagreb : public ::testing::Test {
 protected:
  // tzset makes the C library reread TZ; without it, localtime_r and mktime could keep using the
  // previous zone.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "Europe/Zagreb", 1);
    tzset();
  }
  void TearDown() override {
    // Restores the saved value, or removes TZ when none was set, so later tests see the original
    // zone.
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// The year is an int, so year 0, negative years and five-digit years can be built directly.
sys_seconds at(int y, unsigned m, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST_F(InZagreb, ParsesRFC3339IntoTheGivenZone) {
  struct {
    const char* text;
    sys_seconds instant;
    const char* written;
  } cases[] = {
      {"2026-03-01T08:30:00+01:00", at(2026, 3, 1, 7, 30), "2026-03-01T08:30:00+01:00"},
      {"2026-03-01T08:30:00Z", at(2026, 3, 1, 8, 30), "2026-03-01T08:30:00Z"},
      {"2026-03-01T08:30:00+02:00", at(2026, 3, 1, 6, 30), "2026-03-01T08:30:00+02:00"},
      {"2026-03-01T08:30:00-05:30", at(2026, 3, 1, 14, 0), "2026-03-01T08:30:00-05:30"},
      {"2026-03-01T08:30:00+00:00", at(2026, 3, 1, 8, 30), "2026-03-01T08:30:00Z"},
      {"2026-03-01T23:59:59.987654321+01:00", at(2026, 3, 1, 22, 59, 59), "2026-03-01T23:59:59+01:00"},
      {"2024-02-29T00:00:00.5Z", at(2024, 2, 29), "2024-02-29T00:00:00Z"},
  };
  // Each case checks the instant and the written form. +01:00 matches Zagreb's winter offset and
  // parses as Local, while +02:00 on March 1 does not and stays Fixed. +00:00 is written back as
  // "Z", and fractions are dropped from DateTime.
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->Seconds(), c.instant) << c.text;
    EXPECT_EQ(t->DateTime(), c.written) << c.text;
  }
  // A fraction of .25 is padded to nine digits, giving 250 ms.
  auto frac = ParseRFC3339("2026-03-01T00:00:00.25Z");
  EXPECT_EQ(frac->Seconds(), at(2026, 3, 1));
  EXPECT_EQ(frac->Fraction(), milliseconds(250));
  EXPECT_EQ(ParseRFC3339("2026-03-01T23:59:59.987654321+01:00")->Fraction(), nanoseconds(987654321));
}

TEST(Timestamp, RefusesWhatIsNotRFC3339) {
  // Each text breaks one rule: a missing part, a wrong separator or letter case, an out-of-range
  // field, a bad offset form, trailing text, or a year that is not exactly four digits.
  for (const char* text : {"", "2026-03-01", "01.03.2026", "2026-03-01 08:30:00Z", "2026-03-01T08:30:00",
                           "2026-03-01T08:30Z", "2026-3-01T08:30:00Z", "2026-02-30T08:30:00Z", "2026-13-01T08:30:00Z",
                           "2026-03-01T24:00:00Z", "2026-03-01T08:60:00Z", "2026-03-01T08:30:60Z",
                           "2026-03-01T08:30:00.Z", "2026-03-01T08:30:00+0100", "2026-03-01T08:30:00+24:00",
                           "2026-03-01t08:30:00z", "2026-03-01T08:30:00Z ", "2026-03-01T08:30:00+01:00x",
                           "10000-01-01T00:00:00Z", "-001-01-01T00:00:00Z", "+2026-03-01T08:30:00Z"}) {
    auto t = ParseRFC3339(text);
    ASSERT_FALSE(t) << text;
    // Every refusal goes through parseError, whose message begins with "parsing time".
    EXPECT_NE(t.error().Text().find("parsing time"), std::string::npos) << t.error().Text();
  }
}

TEST(Timestamp, DateOnlyIsMidnightUTC) {
  auto t = ParseDateOnly("2026-03-01");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Seconds(), at(2026, 3, 1));
  EXPECT_EQ(t->DateTime(), "2026-03-01T00:00:00Z");
  // 2026-02-29 and 2500-02-29 fail because neither year is a leap year; 2500 is divisible by 100
  // but not by 400.
  for (const char* text : {"2026-03-1", "2026-02-29", "2026-03-01T00:00:00Z", "20260301", " 2026-03-01", "10000-01-01",
                           "2500-02-29"}) {
    EXPECT_FALSE(ParseDateOnly(text)) << text;
  }
  // Neither 1800 nor 2200 is a leap year, so 280 days after January 1 lands on October 8, and 280
  // days after December 31 lands on October 7 of the next year.
  EXPECT_EQ(ParseDateOnly("1800-01-01")->AddDays(280).Date(), "1800-10-08");
  EXPECT_EQ(ParseDateOnly("2199-12-31")->AddDays(280).Date(), "2200-10-07");
}

// Every year that four digits can write is read as given, far from the clock's own range too,
// and comes back out unchanged.
TEST_F(InZagreb, FarYearsAreReadAsGiven) {
  struct {
    const char* text;
    const char* written;  // DateTime
    const char* date;     // Date
    sys_seconds instant;
  } cases[] = {
      {"2500-01-01", "2500-01-01T00:00:00Z", "2500-01-01", at(2500, 1, 1)},
      {"2300-06-15T10:00:00+02:00", "2300-06-15T10:00:00+02:00", "2300-06-15", at(2300, 6, 15, 8)},
      {"2300-01-01T10:00:00-03:00", "2300-01-01T10:00:00-03:00", "2300-01-01", at(2300, 1, 1, 13)},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59Z", "9999-12-31", at(9999, 12, 31, 23, 59, 59)},
      {"9999-12-31T23:00:00-05:00", "9999-12-31T23:00:00-05:00", "9999-12-31", at(10000, 1, 1, 4)},
      {"0001-01-01", "0001-01-01T00:00:00Z", "0001-01-01", at(1, 1, 1)},
      {"0000-01-01T00:30:00+01:00", "0000-01-01T00:30:00+01:00", "0000-01-01", at(-1, 12, 31, 23, 30)},
      {"1600-02-29T12:00:00Z", "1600-02-29T12:00:00Z", "1600-02-29", at(1600, 2, 29, 12)},
      {"1677-09-21T00:12:43Z", "1677-09-21T00:12:43Z", "1677-09-21", at(1677, 9, 21, 0, 12, 43)},
      {"2262-04-11T23:47:17Z", "2262-04-11T23:47:17Z", "2262-04-11", at(2262, 4, 11, 23, 47, 17)},
  };
  for (const auto& c : cases) {
    // Ten-character texts are date-only and go through ParseDateOnly.
    auto t = std::string_view(c.text).size() == 10 ? ParseDateOnly(c.text) : ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->DateTime(), c.written) << c.text;
    EXPECT_EQ(t->Date(), c.date) << c.text;
    EXPECT_EQ(t->Seconds(), c.instant) << c.text;
    // Unix() must agree with the instant even for years far outside the range of the 64-bit
    // nanosecond clock.
    EXPECT_EQ(t->Unix(), c.instant.time_since_epoch().count()) << c.text;
  }
  // Arithmetic stays exact out there.
  EXPECT_EQ(ParseDateOnly("2500-01-01")->AddDays(280).Date(), "2500-10-08");
  // This parses as Local because +01:00 is Zagreb's offset on that date. Thirty calendar days
  // later summer time holds, so 12:00 is kept and written with +02:00.
  EXPECT_EQ(ParseRFC3339("2300-03-01T12:00:00+01:00")->AddDays(30).DateTime(), "2300-03-31T12:00:00+02:00");
  // .75 s plus .5 s carries into the next whole second.
  EXPECT_EQ(ParseRFC3339("2300-01-01T00:00:00.75Z")->Add(milliseconds(500)).DateTime(), "2300-01-01T00:00:01Z");
  EXPECT_EQ(ParseDateOnly("9999-01-01")->Add(hours(24) * 30).Date(), "9999-01-31");
  // The count is symmetric: swapping the arguments only flips the sign.
  EXPECT_EQ(ParseDateOnly("2500-01-01")->DaysSince(*ParseDateOnly("0001-01-01")), 912741);
  EXPECT_EQ(ParseDateOnly("0001-01-01")->DaysSince(*ParseDateOnly("2500-01-01")), -912741);
  // Within a day of the other instant, the nanoseconds decide.
  EXPECT_EQ(ParseRFC3339("2026-01-02T00:00:00Z")->DaysSince(*ParseRFC3339("2026-01-01T00:00:00.000000001Z")), 0);
  EXPECT_EQ(ParseRFC3339("2026-01-01T00:00:00.000000001Z")->DaysSince(*ParseRFC3339("2026-01-02T00:00:00Z")), 0);
  // One day and a quarter second apart counts as one whole day.
  EXPECT_EQ(ParseRFC3339("2026-01-02T00:00:00.5Z")->DaysSince(*ParseRFC3339("2026-01-01T00:00:00.25Z")), 1);
}

// A date computed past 9999 (an LMP late in 9999 plus 280 days) or given in 0000 is written
// with its whole year, never cut to ten characters, and says that it lies outside the years
// that FHIR dates carry; 0001-01-01 is an ordinary date.
TEST_F(InZagreb, YearsOutsideFourDigitsAreWrittenWholeAndFlagged) {
  struct {
    const char* name;
    Timestamp t;
    const char* dateTime;
    const char* date;
    bool inRange;
  } cases[] = {
      {"LMP 9999-12-31 + 280 days", ParseDateOnly("9999-12-31")->AddDays(280), "10000-10-06T00:00:00Z", "10000-10-06",
       false},
      {"local zone past 9999", Timestamp::Local(at(9999, 12, 31, 23, 30)), "10000-01-01T00:30:00+01:00", "10000-01-01",
       false},
      {"9999 in its zone, 10000 in UTC", *ParseRFC3339("9999-12-31T23:00:00-05:00"), "9999-12-31T23:00:00-05:00",
       "9999-12-31", true},
      {"the same instant in UTC", Timestamp::UTC(at(10000, 1, 1, 4)), "10000-01-01T04:00:00Z", "10000-01-01", false},
      {"five digits", Timestamp::UTC(at(12345, 6, 7)), "12345-06-07T00:00:00Z", "12345-06-07", false},
      {"last second of 9999", *ParseRFC3339("9999-12-31T23:59:59Z"), "9999-12-31T23:59:59Z", "9999-12-31", true},
      {"year 0000", *ParseDateOnly("0000-03-01"), "0000-03-01T00:00:00Z", "0000-03-01", false},
      {"before year 0000", Timestamp::UTC(at(-1, 12, 31)), "-0001-12-31T00:00:00Z", "-0001-12-31", false},
      {"0001-01-01 in its zone", *ParseRFC3339("0001-01-01T00:30:00+01:00"), "0001-01-01T00:30:00+01:00", "0001-01-01",
       true},
      {"the default value", Timestamp(), "0001-01-01T00:00:00Z", "0001-01-01", true},
  };
  // Each case checks both written forms and the flag, and also checks that the Zoned path through
  // timefmt gives the same flag and writes the same date as the start of OffsetDateTime.
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.DateTime(), c.dateTime) << c.name;
    EXPECT_EQ(c.t.Date(), c.date) << c.name;
    EXPECT_EQ(c.t.InFourDigitYears(), c.inRange) << c.name;
    EXPECT_EQ(timefmt::InFourDigitYears(timefmt::InItsZone(c.t)), c.inRange) << c.name;
    EXPECT_EQ(timefmt::OffsetDateTime(timefmt::InItsZone(c.t)).substr(0, std::string_view(c.date).size()), c.date)
        << c.name;
  }
}

TEST_F(InZagreb, LocalTimeFollowsSummerTime) {
  // 11:00 UTC is 12:00 in Zagreb's winter time, at +01:00.
  auto winter = Timestamp::Local(at(2026, 3, 1, 11));
  EXPECT_EQ(winter.DateTime(), "2026-03-01T12:00:00+01:00");
  EXPECT_EQ(winter.Offset(), hours(1));
  // 30 exact days later the clocks have moved: the local offset follows, a fixed one does not.
  EXPECT_EQ(winter.Add(hours(24) * 30).DateTime(), "2026-03-31T13:00:00+02:00");
  // The fixed zone keeps +01:00, so the same exact move writes 12:00 instead of 13:00.
  EXPECT_EQ(Timestamp::Fixed(at(2026, 3, 1, 11), hours(1)).Add(hours(24) * 30).DateTime(), "2026-03-31T12:00:00+01:00");
  // Calendar days keep the wall-clock time.
  EXPECT_EQ(winter.AddDays(30).DateTime(), "2026-03-31T12:00:00+02:00");
  // One day back from 2026-03-01 is February 28, since 2026 is not a leap year.
  EXPECT_EQ(winter.AddDays(-1).Date(), "2026-02-28");
  // An offset that the local zone has at that moment is read as local time.
  EXPECT_EQ(*ParseRFC3339("2026-03-01T12:00:00+01:00"), winter);
  EXPECT_EQ(ParseRFC3339("2026-03-01T12:00:00+01:00")->AddDays(30).DateTime(), "2026-03-31T12:00:00+02:00");
}

TEST(Timestamp, ZeroAndDates) {
  // The default value is an ordinary date, 0001-01-01.
  EXPECT_EQ(Timestamp().DateTime(), "0001-01-01T00:00:00Z");
  // Now is a current instant, so it never equals the 0001-01-01 default.
  EXPECT_NE(Timestamp::Now(), Timestamp());
  auto utc = Timestamp::UTC(at(2026, 1, 1));
  EXPECT_EQ(utc.AddDays(280).Date(), "2026-10-08");
  // 23:00 UTC plus two hours is 01:00 on the next day, so in the carried zone the date is already
  // 2026-01-01.
  EXPECT_EQ(Timestamp::Fixed(at(2025, 12, 31, 23), hours(2)).Date(), "2026-01-01");
  // An offset of less than an hour is written with its sign, as "-00:30", and a wall time before
  // 1970 is still split into the right fields.
  EXPECT_EQ(Timestamp::Fixed(at(1969, 12, 31, 23, 59, 59), -minutes(30)).DateTime(), "1969-12-31T23:29:59-00:30");
}

}  // namespace
}  // namespace base
