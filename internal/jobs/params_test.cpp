#include "jobs/params.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "cezih/client.h"
#include "jobs/handler.h"
#include "logger/logger.h"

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
    return gap >= std::chrono::seconds(0) && gap < std::chrono::seconds(5);
  };
  // RFC 3339 only: a date alone falls back to the current time.
  EXPECT_EQ(RFC3339ParamOrNow(p, "full").DateTime(), "2026-03-01T08:30:00Z");
  for (const char* k : {"day", "bad", "num", "missing"}) EXPECT_TRUE(isNow(RFC3339ParamOrNow(p, k))) << k;
  // parseDate: a date alone is accepted.
  EXPECT_EQ(DateParamOrNow(p, "day").DateTime(), "2026-03-01T00:00:00Z");
  EXPECT_EQ(DateParamOrNow(p, "full").DateTime(), "2026-03-01T08:30:00Z");
  for (const char* k : {"bad", "num", "missing"}) EXPECT_TRUE(isNow(DateParamOrNow(p, k))) << k;
  EXPECT_EQ(DateParam(p, "day", "-")->DateTime(), "2026-03-01T00:00:00Z");
  EXPECT_EQ(RFC3339Param(p, "full", "-")->DateTime(), "2026-03-01T08:30:00Z");
  for (const char* k : {"bad", "num", "missing"}) EXPECT_FALSE(DateParam(p, k, "-")) << k;
  for (const char* k : {"day", "bad", "num", "missing"}) EXPECT_FALSE(RFC3339Param(p, k, "-")) << k;
}

// A given date is used as given whatever its year; only the zero time stands for none.
TEST(Params, FarDatesAreKept) {
  struct {
    const char* text;
    const char* rfc3339;  // RFC3339ParamOrNow; nullptr: now
    const char* date;     // DateParamOrNow and DateParam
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
    ASSERT_TRUE(DateParam(p, "d", "-")) << c.text;
    EXPECT_EQ(DateParam(p, "d", "-")->DateTime(), c.date) << c.text;
  }
  // 0001-01-01 is a date like any other: given, in any offset, it is used as given, never
  // taken for an absent one (which would become the current time, or no date).
  struct {
    const char* text;
    const char* rfc3339;  // nullptr: a date alone, now for the RFC 3339 readers
  } first[] = {
      {"0001-01-01", nullptr},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T01:30:00+01:30", "0001-01-01T01:30:00+01:30"},
      {"0001-01-01T00:00:00.000000001Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : first) {
    const Value p = {{"d", c.text}};
    const std::string want = c.rfc3339 ? c.rfc3339 : "0001-01-01T00:00:00Z";
    ASSERT_TRUE(DateParam(p, "d", "-")) << c.text;
    EXPECT_EQ(DateParam(p, "d", "-")->DateTime(), want) << c.text;
    EXPECT_EQ(DateParamOrNow(p, "d").DateTime(), want) << c.text;
    if (!c.rfc3339) continue;
    EXPECT_EQ(RFC3339Param(p, "d", "-")->DateTime(), want) << c.text;
    EXPECT_EQ(RFC3339ParamOrNow(p, "d").DateTime(), want) << c.text;
  }
}

// The log lines written while `f` runs, without their time stamps.
std::vector<std::string> logLinesOf(const std::function<void()>& f) {
  const std::string path = std::string(BRIDGE_BINARY_DIR) + "/jobs-date-warnings-" + std::to_string(::getpid()) + ".log";
  std::filesystem::remove(path);
  EXPECT_TRUE(logger::SetFile(path));
  f();
  logger::ResetForTest();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(std::min(line.size(), size_t{20})));
  std::filesystem::remove(path);
  return lines;
}

// A date that is given but cannot be read is replaced as before, and leaves a warning that
// names the parameter and shows the value, quoted and bounded, so that a mistyped date that
// became today can be found. An absent one (missing, null, the empty text) leaves none.
TEST(Params, UnreadableDatesAreLogged) {
  const std::string longText(5000, '9');
  const Value p = {{"typo", "2024-02-30"},
                   {"day", "2026-03-01"},
                   {"num", 20260301},
                   {"list", {"2026-03-01"}},
                   {"forged", "2026-03-01\n2026-03-02 10:00:00 [ERR] lažni redak\x1b[31m"},
                   {"long", longText},
                   {"url", "https://ana:tajna@host/2026-03-01"},
                   {"quoted", "https://ana:ta\"j<n>a\t@host/"},
                   {"longurl", "https://ana:" + longText + "@host/"},
                   {"listurl", Value::array({"x", "https://ana:ta\"jna@host/"})},
                   {"fine", "2026-03-01T08:30:00Z"},
                   {"empty", ""},
                   {"nul", nullptr}};
  struct {
    std::function<void()> read;
    std::string line;  // "": none
  } cases[] = {
      {[&] { DateParamOrNow(p, "typo"); },
       R"([WRN] Parametar typo: nečitljiv datum "2024-02-30", uzeto trenutno vrijeme)"},
      {[&] { RFC3339ParamOrNow(p, "day"); }, R"([WRN] Parametar day: nečitljiv datum "2026-03-01", uzeto trenutno vrijeme)"},
      {[&] { DateParam(p, "num", "termin poroda računa se iz lmp_date"); },
       "[WRN] Parametar num: nečitljiv datum 20260301, termin poroda računa se iz lmp_date"},
      {[&] { RFC3339Param(p, "list", "posjet ostaje bez završetka"); },
       R"([WRN] Parametar list: nečitljiv datum ["2026-03-01"], posjet ostaje bez završetka)"},
      {[&] { DateParamOrNow(p, "forged"); },
       R"([WRN] Parametar forged: nečitljiv datum "2026-03-01\n2026-03-02 10:00:00 [ERR] lažni redak\x1b[31m", uzeto trenutno vrijeme)"},
      {[&] { DateParamOrNow(p, "long"); },
       "[WRN] Parametar long: nečitljiv datum \"" + longText.substr(0, logger::kMaxValueBytes) +
           "… (5000 bytes)\", uzeto trenutno vrijeme"},
      {[&] { DateParamOrNow(p, "url"); },
       R"([WRN] Parametar url: nečitljiv datum "https://ana:***@host/2026-03-01", uzeto trenutno vrijeme)"},
      // Hidden whatever the password holds, and before the value is cut: a password that runs
      // past the cut shows no part of itself.
      {[&] { DateParamOrNow(p, "quoted"); },
       R"([WRN] Parametar quoted: nečitljiv datum "https://ana:***@host/", uzeto trenutno vrijeme)"},
      {[&] { DateParamOrNow(p, "longurl"); },
       R"([WRN] Parametar longurl: nečitljiv datum "https://ana:***@host/", uzeto trenutno vrijeme)"},
      {[&] { DateParamOrNow(p, "listurl"); },
       R"([WRN] Parametar listurl: nečitljiv datum ["x","https://ana:***@host/"], uzeto trenutno vrijeme)"},
      {[&] { DateParamOrNow(p, "fine"), RFC3339Param(p, "fine", "-"), DateParam(p, "fine", "-"); }, ""},
      {[&] {
         for (const char* k : {"empty", "nul", "missing"}) DateParamOrNow(p, k), RFC3339Param(p, k, "-");
       },
       ""},
  };
  for (const auto& c : cases) {
    auto lines = logLinesOf(c.read);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << c.line;
    EXPECT_EQ(lines[0], c.line);
  }
}

// The jobs' own optional dates go through those readers: a practitioner's typo that the job
// replaced with today, or with no due date, is in the log under the parameter's name.
TEST(Params, AJobsUnreadableDateIsLogged) {
  struct Echo : cezih::BundleSigner {
    base::Result<std::string> SignBundle(std::string_view b, std::string_view) override { return std::string(b); }
  };
  Handler h = New(cezih::New("", "", "", "https://certws2.cezih.hr:8443", true), nullptr);
  h.CardSigner = std::make_shared<Echo>();
  const Value who = {{"patient_id", "p"}, {"practitioner_id", "d"}};
  auto with = [&](Value extra) {
    extra.update(who);
    return extra;
  };
  auto lines = logLinesOf([&] {
    auto bg = base::Context::Background();
    EXPECT_TRUE(h.Handle(bg, "cezih.cijepljenje.create", with({{"vaccine_name", "HPV"}, {"occurrence_date", "2024-02-30"}}),
                         std::nullopt));
    EXPECT_TRUE(h.Handle(bg, "cezih.trudnoca.register", with({{"lmp_date", "2026-01-01"}, {"edd_date", "31.10.2026"}}),
                         std::nullopt));
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"([WRN] Parametar occurrence_date: nečitljiv datum "2024-02-30", uzeto trenutno vrijeme)",
                       R"([WRN] Parametar edd_date: nečitljiv datum "31.10.2026", termin poroda računa se iz lmp_date)",
                   }));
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
