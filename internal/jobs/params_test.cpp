#include "jobs/params.h"

#include <gtest/gtest.h>

#include <limits>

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

}  // namespace
}  // namespace jobs
