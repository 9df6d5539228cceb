#include "base/json.h"

#include <gtest/gtest.h>

namespace json = base::json;

namespace {

TEST(Json, MarshalEscapesAndSortsKeys) {
  json::Value v = {{"z", 1}, {"a", "<b>&\"\\\n\t\x01"}, {"B", nullptr}, {"m", {true, 1.5, -2}}};
  EXPECT_EQ(json::Marshal(v), R"({"B":null,"a":"\u003cb\u003e\u0026\"\\\n\t\u0001","m":[true,1.5,-2],"z":1})");
}

TEST(Json, StringsKeepUnicodeReplaceBadBytesEscapeLineSeparators) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Anić Šš €", "\"Anić Šš €\""},
      {"a\xE2\x80\xA8" "b\xE2\x80\xA9", R"("a\u2028b\u2029")"},
      {"x\xFFy", R"("x\ufffdy")"},
      {"\xC3", R"("\ufffd")"},             // cut sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate half
      {"\b\f\x7f", "\"\\b\\f\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::QuoteString(c.in), c.out) << c.in;
}

TEST(Json, NumbersInShortestForm) {
  struct Case {
    double d;
    const char* out;
  } cases[] = {{100.0, "100"}, {0.1, "0.1"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {123456789.0, "123456789"},
               {-0.0, "-0"},   {1e20, "100000000000000000000"}, {5e-324, "5e-324"},
               {12345678901234567168.0, "12345678901234567000"}, {-1.5e-7, "-1.5e-7"}, {0.000001, "0.000001"},
               {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {-2.5, "-2.5"}};
  for (const auto& c : cases) {
    std::string out;
    json::AppendDouble(out, c.d);
    EXPECT_EQ(out, c.out);
  }
}

TEST(Json, WriterKeepsFieldOrder) {
  json::Writer w;
  w.BeginObject().Field("kind", "auth").Field("token", "t<").Key("list").BeginArray().Int(1).String("x").EndArray();
  w.Key("obj").Value(json::Value{{"b", 1}, {"a", 2}}).EndObject();
  EXPECT_EQ(w.str(), R"({"kind":"auth","token":"t\u003c","list":[1,"x"],"obj":{"a":2,"b":1}})");
}

TEST(Json, ParseErrors) {
  EXPECT_EQ(json::Parse("").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(json::Parse("{\"a\":").error().Text(), "unexpected end of JSON input");
  EXPECT_FALSE(json::Parse("{} x"));
  EXPECT_FALSE(json::Parse("[1e400]"));  // too large for a double: an error, not an exception
  EXPECT_TRUE(json::Parse(" {\"a\":[1,2]} "));
  // Deep nesting is refused instead of exhausting the stack later on.
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(json::Parse(nested(json::kMaxDepth)));
  EXPECT_EQ(json::Parse(nested(json::kMaxDepth + 1)).error().Text(), "exceeded max depth");
  EXPECT_EQ(json::Parse(nested(200000)).error().Text(), "exceeded max depth");
  EXPECT_EQ(json::ParseFirst("{\"a\":1} trailing")->dump(), "{\"a\":1}");
}

TEST(Json, StrictFieldReaders) {
  auto v = *json::Parse(R"({"s":"x","n":null,"b":true,"i":12,"f":1.5,"big":18446744073709551615,"l":["a"],"bad":1})");
  std::string s = "keep";
  EXPECT_TRUE(json::ReadString(v, "s", s));
  EXPECT_EQ(s, "x");
  s = "keep";
  EXPECT_TRUE(json::ReadString(v, "n", s));       // null keeps the default
  EXPECT_TRUE(json::ReadString(v, "absent", s));  // absent too
  EXPECT_EQ(s, "keep");
  EXPECT_EQ(json::ReadString(v, "bad", s).error().Text(), "json: cannot unmarshal number into field bad of type string");
  bool b = false;
  EXPECT_TRUE(json::ReadBool(v, "b", b));
  EXPECT_TRUE(b);
  EXPECT_FALSE(json::ReadBool(v, "s", b));
  std::int64_t i = 0;
  EXPECT_TRUE(json::ReadInt(v, "i", i));
  EXPECT_EQ(i, 12);
  EXPECT_FALSE(json::ReadInt(v, "f", i));
  EXPECT_FALSE(json::ReadInt(v, "big", i));
  std::optional<std::int64_t> oi = 5;
  EXPECT_TRUE(json::ReadOptInt(v, "n", oi));
  EXPECT_FALSE(oi);  // null empties an optional
  std::optional<std::vector<std::string>> l;
  EXPECT_TRUE(json::ReadOptStringList(v, "l", l));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, std::vector<std::string>{"a"});
  EXPECT_FALSE(json::ReadOptStringList(v, "s", l));
}

}  // namespace
