#include "base/json.h"
#include "base/json_scan.h"

#include <gtest/gtest.h>

#include "support/cpu_paths.h"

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

// Plain text is passed over in blocks: four of sixteen bytes, then sixty-four at a time with
// AVX2 and sixteen at a time without, then byte by byte. Both CPU paths run the tests below.
class JsonScan : public testsupport::CPUPaths {};
BRIDGE_ON_BOTH_CPU_PATHS(JsonScan);

// A byte to escape is found at every place in and across those blocks.
TEST_P(JsonScan, EscapesAtEveryOffsetOfALongString) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<", R"(\u003c)"}, {"\"", R"(\")"}, {"\x1f", R"(\u001f)"}, {"\xE2\x80\xA8", R"(\u2028)"},
      {"\xFF", R"(\ufffd)"}, {"\xC3", R"(\ufffd)"}, {"é", "é"}, {"\U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 200; ++at) {
      std::string before(at, 'a'), after(200 - at, 'b');
      EXPECT_EQ(json::QuoteString(before + c.in + after), "\"" + before + c.out + after + "\"") << c.out << " at " << at;
    }
  }
}

// Each kind of scan stops at the first of its stop bytes wherever it stands in a long run,
// and only there. The lengths end in each loop: the first blocks (up to 79), the long run's
// sixteen-byte loop (100; 175 behind one AVX2 block) and its byte-by-byte tail.
TEST_P(JsonScan, StopsAtEveryOffsetOfALongRun) {
  using json::scan::Stop;
  using namespace std::literals;
  auto check = [](auto next, std::string_view stops, std::string_view passes, const char* kind) {
    for (size_t len : {0, 15, 16, 64, 65, 79, 80, 100, 130, 175, 257}) {
      std::string run(len, 'a');
      EXPECT_EQ(next(run), len) << kind << " over " << len;
      for (char p : passes) {
        std::string with = run + p;
        EXPECT_EQ(next(with), len + 1) << kind << " passed " << int(static_cast<unsigned char>(p));
      }
      for (size_t at = 0; at < len; ++at)
        for (char c : stops) {
          std::string s = run;
          s[at] = c;
          if (at + 1 < len) s[len - 1] = c;  // a later stop does not move the first
          EXPECT_EQ(next(s), at) << kind << " " << int(static_cast<unsigned char>(c)) << " at " << at << " of " << len;
        }
    }
  };
  check([](std::string_view s) { return json::scan::Next<Stop::JCS>(s, 0); }, "\"\\\x01\x1f"sv, "<>&\xE2\x80\x7f"sv, "JCS");
  check([](std::string_view s) { return json::scan::Next<Stop::Marshal>(s, 0); }, "\"\\\x1f<>&\xE2"sv, "\x80\xC3\x7f "sv,
        "Marshal");
  check([](std::string_view s) { return json::scan::Next<Stop::Any>(s, 0); }, "\"\\\x00\x1f<>&\x80\xFF"sv, "\x7f =?"sv,
        "Any");
}

TEST(Json, NumbersInShortestForm) {
  struct Case {
    double d;
    const char* out;
  } cases[] = {{100.0, "100"}, {0.1, "0.1"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {123456789.0, "123456789"},
               {-0.0, "-0"},   {1e20, "100000000000000000000"}, {5e-324, "5e-324"},
               {12345678901234567168.0, "12345678901234567000"}, {-1.5e-7, "-1.5e-7"}, {0.000001, "0.000001"},
               {123.456, "123.456"}, {1.7976931348623157e308, "1.7976931348623157e+308"}, {-2.5, "-2.5"},
               {999999999999999.0, "999999999999999"}, {1e15, "1000000000000000"}, {-7.0, "-7"}};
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

// A lone UTF-16 surrogate escape (what JSON.stringify writes for such a string) reads as
// U+FFFD and reading goes on; pairs and escaped backslashes are left alone.
TEST(Json, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\udc00b")", "a" + fffd + "b"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\uDBFF\uD800\uDC00")", fffd + "\U00010000"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\\ud800")", "\\ud800"},
      {R"("\ud800\n")", fffd + "\n"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().Text();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  auto obj = json::Parse(R"({"id":"j1","params":{"\ud800":"x\udfff"}})");
  ASSERT_TRUE(obj) << obj.error().Text();
  EXPECT_EQ((*obj)["params"][fffd], "x" + fffd);
  EXPECT_TRUE(json::ParseFirst(R"({"a":"\ud800"} rest)"));
  // An error after such an escape points at its own character.
  EXPECT_EQ(json::Parse(R"(["\ud800",x])").error().Text(), "invalid character 'x' at offset 10");
}

// The whole input is read: a NUL byte is an invalid character, text after the value is named,
// and a byte-order mark is refused.
TEST(Json, ReadsTheWholeInput) {
  using namespace std::string_literals;
  struct Case {
    std::string in, err;
  } cases[] = {
      {"{\"a\":1}\0{\"b\":"s, R"(invalid character '\x00' after top-level value)"},
      {"{\"a\":1}  \0"s, R"(invalid character '\x00' after top-level value)"},
      {"\"a\0b\""s, R"(invalid character '\x00' at offset 2)"},
      {"{\"a\":\0}"s, R"(invalid character '\x00' at offset 5)"},
      {"\0"s, R"(invalid character '\x00' at offset 0)"},
      {"[1,x]\0"s, "invalid character 'x' at offset 3"},
      {"{} x", "invalid character 'x' after top-level value"},
      {R"({"a":1}{"b":)", "invalid character '{' after top-level value"},
      {R"(1 "abc)", R"(invalid character '"' after top-level value)"},
      {"1-2", "invalid character '-' after top-level value"},
      {"truex", "invalid character 'x' after top-level value"},
      {R"("a\"" 'b')", R"(invalid character '\'' after top-level value)"},
      {"[{\"]\":\"[\"}] \xC3\xA9", "invalid character '\xC3\x83' after top-level value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto v = json::Parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().Text(), c.err) << c.in;
  }
  EXPECT_EQ(json::ParseFirst("{\"a\":1}\0x"s)->dump(), "{\"a\":1}");
}

// ParseEach reads what Parse reads, with the same errors: its object with the streamed
// elements put back is Parse's tree; ParseMembers keeps the members named and MarshalEach
// writes what Marshal writes.
TEST(Json, ParseEachReadsAsParseDoes) {
  using namespace std::string_literals;
  struct Collect : json::ElementSink {
    std::vector<json::Value> got;
    int begins = 0;
    void Begin() override { got.clear(), ++begins; }
    void Element(json::Value&& v) override { got.push_back(std::move(v)); }
  };
  auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string texts[] = {
      R"({"resourceType":"Bundle","total":2,"entry":[{"resource":{"id":"a","entry":[1]}},null,3,"x",1.5,[[]],true]})",
      R"({"entry":[],"type":"searchset"})",
      R"({"entry":[{"a":1}],"x":{"entry":[2]},"entry":[{"b":2}]})",  // the later array holds
      R"({"entry":[{"a":1}],"entry":null})",
      R"({"entry":{"resource":{}}})",
      R"({"entry":"x","entry":[{"c":3}]})",
      R"({"issue":[{"severity":"error"}]})",
      R"({"entry":[{"s":"\ud800"}]})",
      R"({"entry":[1e400]})",
      R"({"entry":[{"a":1e400}]})",
      R"({"entry":[{"a":1}] } x)",
      R"({"entry":[{"a":1},)",
      R"({"entry":[{"a":1}, x]})",
      "{\"entry\":[{\"a\":\"\0\"}]}"s,
      "{\"entry\":[{}]}\0"s,
      "\xEF\xBB\xBF{}",
      "{\"entry\":[" + deep(json::kMaxDepth - 2) + "]}",
      "{\"entry\":[" + deep(json::kMaxDepth - 1) + "]}",
      R"([{"entry":[1]},{"b":"<&>"}])",
      "null",
      "\"text\"",
      "",
  };
  for (const auto& text : texts) {
    Collect sink;
    auto each = json::ParseEach(text, "entry", sink);
    auto whole = json::Parse(text);
    ASSERT_EQ(bool(each), bool(whole)) << text;
    if (!whole) {
      EXPECT_EQ(each.error().Text(), whole.error().Text()) << text;
      EXPECT_EQ(json::ParseMembers(text, {"a"}).error().Text(), whole.error().Text()) << text;
      EXPECT_EQ(json::MarshalEach(text, "entry").error().Text(), whole.error().Text()) << text;
      continue;
    }
    Collect look;  // sees what ParseEach hands out
    auto written = json::MarshalEach(text, "entry", &look);
    ASSERT_TRUE(written) << text;
    EXPECT_EQ(*written, json::Marshal(*whole)) << text;
    EXPECT_EQ(json::Marshal(json::Value(look.got)), json::Marshal(json::Value(sink.got))) << text;
    // A top-level array is checked but not kept.
    const bool list = whole->is_array();
    if (auto e = each->is_object() ? each->find("entry") : each->end(); sink.begins > 0 && e->is_array()) {
      EXPECT_TRUE(e->empty()) << text;
      *e = json::Value(std::move(sink.got));
    }
    EXPECT_EQ(json::Marshal(*each), list ? "[]" : json::Marshal(*whole)) << text;
    EXPECT_TRUE(sink.got.empty() || !list) << text;
    // Keeping some members only: the others are left out, and nothing else changes.
    auto some = json::ParseMembers(text, {"total", "entry"});
    ASSERT_TRUE(some) << text;
    json::Value want = list ? json::Value::array() : *whole;
    if (want.is_object()) {
      for (auto it = want.begin(); it != want.end();) it = it.key() == "total" || it.key() == "entry" ? std::next(it) : want.erase(it);
    }
    EXPECT_EQ(json::Marshal(*some), json::Marshal(want)) << text;
  }
  // Members left out are not kept, deep or not; the streamed array is handed out still.
  Collect kept;
  auto v = json::ParseEach(R"({"big":{"a":[[1],{"b":2}]},"entry":[{"x":1}],"id":"r1","n":1.5,"s":"x"})", "entry", kept,
                           {"id"});
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Marshal(*v), R"({"entry":[],"id":"r1"})");
  EXPECT_EQ(json::Marshal(json::Value(kept.got)), R"([{"x":1}])");
  Collect sink;
  EXPECT_EQ(json::ParseEach("[1,x]", "entry", sink).error().Text(), "invalid character 'x' at offset 3");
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
