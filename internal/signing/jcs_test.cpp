/*
 * Checks the RFC 8785 canonicalization in signing::jcs in five ways. It runs published
 * input/output pairs from the test data and hand-picked ECMAScript number forms. It checks member
 * order by UTF-16 code units, string escaping and rejected input. Last, it compares against the
 * Node reference canonicalizer on random numbers and tricky names, through a temporary file.
 */
#include <bit>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <unistd.h>

#include <gtest/gtest.h>

#include "pkcs/testing/testcard.h"
#include "signing/jcs.h"

namespace {

namespace fs = std::filesystem;
using pkcs::testing::ReadFile;

TEST(JCS, PublishedVectors) {
  fs::path root = fs::path(BRIDGE_SOURCE_DIR) / "internal" / "signing" / "testdata" / "jcs";
  int n = 0;
  for (const auto& f : fs::directory_iterator(root / "input")) {
    auto got = signing::jcs::Transform(ReadFile(f.path()));
    ASSERT_TRUE(got) << f.path() << ": " << got.error().Text();
    EXPECT_EQ(*got, ReadFile(root / "output" / f.path().filename())) << f.path().filename();
    ++n;
  }
  // At least six vector files must be read, so an empty or missing directory fails the test.
  EXPECT_GE(n, 6);
}

TEST(JCS, ECMAScriptNumberForm) {
  struct Case {
    double in;
    const char* want;
  };
  // Numbers are plain from 1e-6 up to just under 1e21 and use an exponent outside that range. -0
  // is written 0, and each value gets the shortest digits that read back (0.1 + 0.2). 2^53 + 1
  // already rounds to 2^53 when parsed.
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {100, "100"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.23e-18, "1.23e-18"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {333333333.33333329, "333333333.3333333"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) {
    std::string out;
    signing::jcs::AppendNumber(out, c.in);
    EXPECT_EQ(out, c.want);
  }
  // A number beyond double range is an error, not infinity.
  EXPECT_FALSE(signing::jcs::Transform("[1e400]"));
}

TEST(JCS, MembersSortByUTF16CodeUnits) {
  // U+1F600 is a surrogate pair (D83D DE00) and sorts before U+E000 and U+FB33 in UTF-16,
  // although its UTF-8 bytes sort after theirs.
  auto got = signing::jcs::Transform(R"({"\ue000":1,"\ufb33":2,"\ud83d\ude00":3,"z":4,"\u00e9":5})");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"z\":4,\"\u00e9\":5,\"\U0001F600\":3,\"\ue000\":1,\"\ufb33\":2}");
}

TEST(JCS, StringEscapingAndInvalidInput) {
  auto got = signing::jcs::Transform(R"(["<>&", "\u2028\u007f", "\u001f\b\t", "\/"])");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[\"<>&\",\"\u2028\x7f\",\"\\u001f\\b\\t\",\"/\"]");
  EXPECT_FALSE(signing::jcs::Transform("{\"a\":"));
  // Invalid UTF-8 inside a string is rejected.
  EXPECT_FALSE(signing::jcs::Transform("\"\xff\""));
}

// The reference implementation and ours agree on random numbers and on tricky names.
TEST(JCS, AgreesWithReferenceImplementation) {
  std::mt19937_64 rng(20261013);
  std::string doc = "{\"numbers\":[";
  for (int i = 0; i < 2000; ++i) {
    double d;
    // Random bit patterns reach subnormals and extreme exponents. NaN and infinities are drawn
    // again, since JSON has neither.
    do d = std::bit_cast<double>(rng()); while (!std::isfinite(d));
    // When i % 4 is 1, the value is a short mantissa scaled down by a power of two. When it is 2,
    // the value is an integer of random width.
    if (i % 4 == 1) d = std::ldexp(static_cast<double>(rng() % 100000000), -static_cast<int>(rng() % 40));
    if (i % 4 == 2) d = static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64)));
    char buf[64];
    // to_chars writes the shortest text that reads back, so both sides parse the same doubles.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    doc += (i ? "," : "") + std::string(buf, r.ptr);
  }
  // Names cover surrogate pairs against U+E000 and U+FFFF, an embedded NUL, upper-case ASCII and
  // the empty name.
  doc += R"(],"names":{"\ud800\udc00":1,"\uffff":2,"\ue000":3,"a\u0000b":4,"A":5,"\u00ff":6,"\ud83d\ude02":7,"":8}})";

  fs::path file = fs::temp_directory_path() / ("jcs-ref-" + std::to_string(getpid()) + ".json");
  std::ofstream(file) << doc;
  bool ok = false;
  std::string want = pkcs::testing::RunCommand(
      "node " + pkcs::testing::ShellQuote(std::string(BRIDGE_SOURCE_DIR) + "/tests/peers/jcs-canonicalize.js") +
          " < " + pkcs::testing::ShellQuote(file),
      &ok);
  fs::remove(file);
  ASSERT_TRUE(ok);
  auto got = signing::jcs::Transform(doc);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

}  // namespace
