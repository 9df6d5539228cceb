#include "jobs/params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace jobs {
namespace {

using base::json::Value;

const Value kParams = Value::parse(R"({
  "text": "x", "empty": "", "int": 7, "pos": 2.9, "neg": -2.9, "numtext": "3", "yes": true, "yestext": "true",
  "one": 1, "nul": null, "arr": [1], "obj": {"a": 1}, "huge": 1e30, "tiny": -1e30, "big": 18446744073709551615
})");

TEST(Params, TextReadsOnlyStrings) {
  EXPECT_EQ(TextParam(kParams, "text"), "x");
  for (const char* k : {"empty", "int", "yes", "nul", "arr", "obj", "missing"}) EXPECT_EQ(TextParam(kParams, k), "") << k;
  EXPECT_EQ(TextParam(Value(), "text"), "");  // a request without params
}

TEST(Params, NumberTruncatesTowardZero) {
  struct {
    const char* key;
    std::int64_t want;
  } cases[] = {{"int", 7},      {"pos", 2},  {"neg", -2}, {"numtext", 0},
               {"yes", 0},      {"nul", 0},  {"missing", 0},
               {"huge", std::numeric_limits<std::int64_t>::max()},
               {"tiny", std::numeric_limits<std::int64_t>::min()},
               {"big", std::numeric_limits<std::int64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(NumberParam(kParams, c.key), c.want) << c.key;
}

TEST(Params, FlagReadsOnlyBooleans) {
  EXPECT_TRUE(FlagParam(kParams, "yes"));
  for (const char* k : {"yestext", "one", "nul", "missing", "text"}) EXPECT_FALSE(FlagParam(kParams, k)) << k;
}

TEST(Params, RequiredIsANonEmptyText) {
  EXPECT_EQ(RequiredParam(kParams, "text"), "x");
  for (const char* k : {"empty", "int", "nul", "arr", "missing"}) EXPECT_FALSE(RequiredParam(kParams, k)) << k;
  EXPECT_TRUE(RequirePatientAndPractitioner(Value{{"patient_id", "p"}, {"practitioner_id", "d"}}));
  for (const char* p : {R"({"patient_id":"p"})", R"({"practitioner_id":"d"})", R"({"patient_id":"","practitioner_id":"d"})",
                        R"({"patient_id":5,"practitioner_id":"d"})", "null"}) {
    auto r = RequirePatientAndPractitioner(Value::parse(p));
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().Text(), "patient_id i practitioner_id obavezni");
  }
}

TEST(Params, TextListKeepsOnlyStrings) {
  auto p = Value::parse(R"({"list": ["a", 1, null, "b", ["c"]], "one": "a", "empty": []})");
  EXPECT_EQ(TextListParam(p, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(TextListParam(p, "one").empty());
  EXPECT_TRUE(TextListParam(p, "empty").empty());
  EXPECT_TRUE(TextListParam(p, "missing").empty());
}

TEST(Params, ParseDateTakesADayOrRFC3339) {
  auto day = parseDate("2026-03-01");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->DateTime(), "2026-03-01T00:00:00Z");
  auto instant = parseDate("2026-03-01T08:30:00+01:00");
  ASSERT_TRUE(instant);
  EXPECT_EQ(instant->Seconds(), std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::minutes(7 * 60 + 30));
  for (const char* text : {"01.03.2026", "", "2026-03-01T08:30", "2026-02-30"}) {
    auto bad = parseDate(text);
    ASSERT_FALSE(bad) << text;
    // The error is the RFC 3339 attempt's.
    EXPECT_NE(bad.error().Text().find("as RFC 3339"), std::string::npos) << bad.error().Text();
  }
}

TEST(Params, DateParamsAndTheirDefaults) {
  auto p = Value::parse(R"({"day": "2026-03-01", "full": "2026-03-01T08:30:00Z", "bad": "01.03.2026", "num": 20260301})");
  auto isNow = [](const base::Timestamp& t) {
    auto gap = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - t.Seconds();
    return !t.IsZero() && gap >= std::chrono::seconds(0) && gap < std::chrono::seconds(5);
  };
  // RFC 3339 only: a date alone falls back to the current time.
  EXPECT_EQ(RFC3339ParamOrNow(p, "full").DateTime(), "2026-03-01T08:30:00Z");
  for (const char* k : {"day", "bad", "num", "missing"}) EXPECT_TRUE(isNow(RFC3339ParamOrNow(p, k))) << k;
  // parseDate: a date alone is accepted.
  EXPECT_EQ(DateParamOrNow(p, "day").DateTime(), "2026-03-01T00:00:00Z");
  EXPECT_EQ(DateParamOrNow(p, "full").DateTime(), "2026-03-01T08:30:00Z");
  for (const char* k : {"bad", "num", "missing"}) EXPECT_TRUE(isNow(DateParamOrNow(p, k))) << k;
  EXPECT_EQ(DateParamOrZero(p, "day").DateTime(), "2026-03-01T00:00:00Z");
  for (const char* k : {"bad", "num", "missing"}) EXPECT_TRUE(DateParamOrZero(p, k).IsZero()) << k;
}

// A given date is used as given whatever its year; only the zero time stands for none.
TEST(Params, FarDatesAreKept) {
  struct {
    const char* text;
    const char* rfc3339;  // RFC3339ParamOrNow; nullptr: now
    const char* date;     // DateParamOrNow and DateParamOrZero
  } cases[] = {
      {"2500-01-01", nullptr, "2500-01-01T00:00:00Z"},
      {"2300-07-01T10:00:00Z", "2300-07-01T10:00:00Z", "2300-07-01T10:00:00Z"},
      {"2300-07-01T10:00:00-04:00", "2300-07-01T10:00:00-04:00", "2300-07-01T10:00:00-04:00"},
      {"9999-12-31T23:59:59.999+14:00", "9999-12-31T23:59:59+14:00", "9999-12-31T23:59:59+14:00"},
      {"1700-01-01", nullptr, "1700-01-01T00:00:00Z"},
      {"0001-01-02", nullptr, "0001-01-02T00:00:00Z"},
      {"0000-03-01T00:00:00Z", "0000-03-01T00:00:00Z", "0000-03-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const Value p = {{"d", c.text}};
    auto parsed = parseDate(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->DateTime(), c.date) << c.text;
    auto rfc = RFC3339ParamOrNow(p, "d");
    if (c.rfc3339) EXPECT_EQ(rfc.DateTime(), c.rfc3339) << c.text;
    else EXPECT_LE(std::chrono::abs(base::Timestamp::Now().Seconds() - rfc.Seconds()), std::chrono::seconds(5)) << c.text;
    EXPECT_EQ(DateParamOrNow(p, "d").DateTime(), c.date) << c.text;
    EXPECT_EQ(DateParamOrZero(p, "d").DateTime(), c.date) << c.text;
    EXPECT_FALSE(DateParamOrZero(p, "d").IsZero()) << c.text;
  }
  // The zero time, in any offset, is no date.
  for (const char* zero : {"0001-01-01", "0001-01-01T00:00:00Z", "0001-01-01T01:30:00+01:30"}) {
    EXPECT_TRUE(DateParamOrZero(Value{{"d", zero}}, "d").IsZero()) << zero;
  }
  EXPECT_FALSE(DateParamOrZero(Value{{"d", "0001-01-01T00:00:00.000000001Z"}}, "d").IsZero());
}

TEST(Params, Base64IsStandardWithPadding) {
  struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"JVBERi0xLjQ=", "%PDF-1.4"},
      {"JVBE\r\nRi0x\nLjQ=", "%PDF-1.4"},  // line breaks skipped
      {"", ""},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"QR==", "A"},                   // the unused bits of the last character are not checked
      {"JVBERi0xLjQ", std::nullopt},   // no trailing "="
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"Q===", std::nullopt},
      {"QQ==QQ==", std::nullopt},      // padding inside
      {"JVBE Ri0xLjQ=", std::nullopt}, // a blank is no line break
      {"_-8=", std::nullopt},          // URL alphabet
      {"4pyF", "\xe2\x9c\x85"},
  };
  for (const auto& c : cases) {
    auto got = DecodeStdBase64(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_NE(got.error().Text().find("illegal base64 data"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace jobs
