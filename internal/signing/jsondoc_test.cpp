#include "signing/jsondoc.h"

#include <bit>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/cpu_paths.h"

namespace {

using nlohmann::json;
using signing::jsondoc::Document;

// The generic reading the agent does elsewhere: nlohmann's tree with every number a double.
json genericTree(std::string_view text) {
  json v = json::parse(text);
  std::function<void(json&)> toDouble = [&](json& x) {
    if (x.is_number_unsigned()) x = static_cast<double>(x.get<std::uint64_t>());
    else if (x.is_number_integer()) x = static_cast<double>(x.get<std::int64_t>());
    else if (x.is_structured())
      for (auto& e : x) toDouble(e);
  };
  toDouble(v);
  return v;
}

json randomValue(std::mt19937_64& rng, int depth) {
  static const std::vector<std::string> words = {
      "a", "B", "resourceType", "<div>&amp;</div>", "line\nbreak\t\"q\"\\", "\x01\x1f", "\u2028\u2029", "Anić",
      "\u00e9", "\ue000", "\U0001F600", "", "x", "signature", "data", "\x7f"};
  switch (rng() % (depth > 3 ? 4 : 6)) {
    case 0: return words[rng() % words.size()];
    case 1: {
      double d;
      do d = std::bit_cast<double>(rng()); while (!std::isfinite(d));
      return rng() % 2 ? d : static_cast<double>(static_cast<std::int64_t>(rng() >> (rng() % 64)));
    }
    case 2: return rng() % 3 == 0 ? json(nullptr) : json(rng() % 2 == 0);
    case 3: return static_cast<double>(rng() % 1000) / 8;
    case 4: {
      json a = json::array();
      for (size_t n = rng() % 5; n > 0; --n) a.push_back(randomValue(rng, depth + 1));
      return a;
    }
    default: {
      json o = json::object();
      for (size_t n = rng() % 6; n > 0; --n) o[words[rng() % words.size()]] = randomValue(rng, depth + 1);
      return o;
    }
  }
}

// The fast writer and base::json::Marshal over the generic tree give the same bytes.
TEST(JSONDoc, MarshalMatchesGenericWriter) {
  std::mt19937_64 rng(8785);
  std::vector<std::string> docs = {
      R"({"b":1,"a":[1.0,1e21,1e-7,-0.0,12345678901234567890,0.1],"c":{"z":"<&>","y":null}})",
      R"({"dup":1,"x":{},"dup":2,"y":[],"dup":3})",
      R"(  [ "\u0000\b\f\n\r\t\u001f\"\\\/", "\ud83d\ude02\u2028" ]  )",
      R"("plain")",
  };
  for (int i = 0; i < 300; ++i) docs.push_back(randomValue(rng, 0).dump());
  for (const auto& text : docs) {
    auto doc = Document::Parse(text);
    ASSERT_TRUE(doc) << text << ": " << doc.error().Text();
    std::string out;
    doc->WriteMarshal(out);
    json tree = genericTree(text);
    EXPECT_EQ(out, base::json::Marshal(tree)) << text;
    EXPECT_EQ(doc->ToJSON(doc->Root()), tree) << text;
  }
}

// A text already in a written form is copied, not written again: the same value in any
// spelling (generic form, RFC 8785 form, spaced, escaped otherwise) writes the same bytes.
TEST(JSONDoc, EverySpellingWritesTheSameForms) {
  std::mt19937_64 rng(2103);
  std::vector<json> trees;
  for (int i = 0; i < 300; ++i) trees.push_back(randomValue(rng, 0));
  // Numbers at the edges of the copied forms, strings with every escape either writer makes.
  trees.push_back(json::parse(R"([0, -0, 1, -1, 100, 0.1, 72.5, 0.000001, 0.0000001, 0.0000012, 123456789012345,
    1234567890123456, 12345678901234567890, 1e21, 1e20, 0.30000000000000004, 123.456, -123.456, 5e-324, 1.5e300])"));
  trees.push_back(json::array({"\x01\x1f\b\t\n\f\r\"\\/", "<>&\u2028\u2029\u00e9\U0001F600\x7f", ""}));
  for (const auto& tree : trees) {
    std::string marshalRef = base::json::Marshal(genericTree(tree.dump()));
    std::string jcsRef;
    Document::Parse(tree.dump())->WriteJCS(jcsRef);
    for (const std::string& text : {tree.dump(), tree.dump(1), tree.dump(-1, ' ', true), marshalRef, jcsRef}) {
      auto doc = Document::Parse(text);
      ASSERT_TRUE(doc) << text;
      std::string marshal, jcs;
      doc->WriteMarshal(marshal);
      doc->WriteJCS(jcs);
      EXPECT_EQ(marshal, marshalRef) << text;
      EXPECT_EQ(jcs, jcsRef) << text;
    }
  }
  // Literals whose text is not the written form, beside the form.
  const std::pair<const char*, const char*> spelled[] = {
      {R"(["\u003C", "\/", "\u0041", "\u000a", "\u001F", "\u2028"])", R"(["\u003c","/","A","\n","\u001f","\u2028"])"},
      {"[1.0, 1.50, 0.10, -0.0, 1E2, 1e+2, 100e-2, 0.0000001]", "[1,1.5,0.1,-0,100,100,1,1e-7]"},
  };
  for (const auto& [text, marshal] : spelled) {
    std::string out;
    Document::Parse(text)->WriteMarshal(out);
    EXPECT_EQ(out, marshal) << text;
  }
  std::string jcs;
  Document::Parse("[-0, 1.0, \"\\u003c\"]")->WriteJCS(jcs);
  EXPECT_EQ(jcs, "[0,1,\"<\"]");
}

// The reader and both writers pass plain text over in blocks (sixty-four bytes at a time with
// AVX2, sixteen without, then byte by byte): both CPU paths run the tests below.
class JSONDocScan : public testsupport::CPUPaths {};
BRIDGE_ON_BOTH_CPU_PATHS(JSONDocScan);

// What a form writes otherwise is found at every place in and across those blocks.
TEST_P(JSONDocScan, EscapesAtEveryOffsetOfALongString) {
  struct Case {
    const char *text, *jcs, *marshal;
  } cases[] = {
      {R"(\u003c)", "<", R"(\u003c)"},       {"<", "<", R"(\u003c)"},
      {R"(\")", R"(\")", R"(\")"},          {R"(\u001f)", R"(\u001f)", R"(\u001f)"},
      {R"(\/)", "/", "/"},                  {"\xE2\x80\xA8", "\xE2\x80\xA8", R"(\u2028)"},
      {R"(\u00e9)", "é", "é"},               {"\U0001F600", "\U0001F600", "\U0001F600"},
  };
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 200; ++at) {
      std::string before(at, 'a'), after(200 - at, 'b');
      const std::string text = "[\"" + before + c.text + after + "\"]";
      auto doc = Document::Parse(text);
      ASSERT_TRUE(doc) << c.text << " at " << at;
      std::string jcs, marshal;
      doc->WriteJCS(jcs);
      doc->WriteMarshal(marshal);
      EXPECT_EQ(jcs, "[\"" + before + c.jcs + after + "\"]") << c.text << " at " << at;
      EXPECT_EQ(marshal, "[\"" + before + c.marshal + after + "\"]") << c.text << " at " << at;
    }
  }
  for (const char* bad : {"\x01", "\xC3(", "\xED\xA0\x80", "\\x"}) {
    for (size_t at = 0; at <= 200; ++at)
      EXPECT_FALSE(Document::Parse("\"" + std::string(at, 'a') + bad + std::string(200 - at, 'b') + "\"")) << at;
  }
}

// A number whose text is already a written form is marked so (and copied when written),
// however many digits it has; any other text is not.
TEST(JSONDoc, NumbersMarkedByTheirExactForm) {
  struct Case {
    const char* text;
    bool marshal, jcs;
  } cases[] = {
      {"72.60000000000001", true, true}, {"1e-7", true, true},    {"3.0000000000000004e-7", true, true},
      {"1e+21", true, true},             {"0.30000000000000004", true, true}, {"10000000000000000", true, true},
      {"-0", true, false},               {"0", true, true},       {"1E21", false, false},
      {"1e21", false, false},            {"1e-07", false, false}, {"1.0", false, false},
      {"0.10000000000000001", false, false}, {"100e-2", false, false}, {"0.0000001", false, false},
  };
  for (const auto& c : cases) {
    auto doc = Document::Parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(doc->Root().marshalForm, c.marshal) << c.text;
    EXPECT_EQ(doc->Root().jcsForm, c.jcs) << c.text;
  }
}

// The form written to a sink, a piece at a time, is the form written whole.
TEST_P(JSONDocScan, SinkTakesTheWholeForm) {
  struct Collect : signing::jsondoc::Sink {
    std::string text;
    size_t pieces = 0;
    void Write(std::string_view piece) override { text.append(piece), ++pieces; }
  };
  std::string big = R"({"b":[)";
  for (int i = 0; i < 20000; ++i) big += std::string(i ? "," : "") + R"({"n":)" + std::to_string(i) + R"(,"t":"x<y"})";
  big += R"(],"a":")" + std::string(300000, 'Q') + R"("})";
  const signing::jsondoc::RootOverride sig{"signature", R"({"jcs":true})", ""};
  auto doc = Document::Parse(big);
  ASSERT_TRUE(doc);
  std::string whole;
  doc->WriteJCS(whole, &sig);
  Collect sink;
  doc->WriteJCS(sink, &sig);
  EXPECT_EQ(sink.text, whole);
  EXPECT_GT(sink.pieces, 3u);
}

TEST(JSONDoc, RootOverrideReplacesOrAddsAMember) {
  const signing::jsondoc::RootOverride sig{"signature", R"({"jcs":true})", R"({"marshal":true})"};
  struct Case {
    const char *in, *jcs, *marshal;
  };
  const Case cases[] = {
      {R"({"z":1,"signature":{"old":1},"a":2})", R"({"a":2,"signature":{"jcs":true},"z":1})",
       R"({"a":2,"signature":{"marshal":true},"z":1})"},
      {R"({"type":"message"})", R"({"signature":{"jcs":true},"type":"message"})",
       R"({"signature":{"marshal":true},"type":"message"})"},
      // UTF-16 order puts U+1F600 (a surrogate pair) before U+E000; byte order the other way.
      {"{\"\ue000\":1,\"\U0001F600\":2}", "{\"signature\":{\"jcs\":true},\"\U0001F600\":2,\"\ue000\":1}",
       "{\"signature\":{\"marshal\":true},\"\ue000\":1,\"\U0001F600\":2}"},
  };
  for (const auto& c : cases) {
    auto doc = Document::Parse(c.in);
    ASSERT_TRUE(doc);
    std::string jcs, marshal;
    doc->WriteJCS(jcs, &sig);
    doc->WriteMarshal(marshal, &sig);
    EXPECT_EQ(jcs, c.jcs);
    EXPECT_EQ(marshal, c.marshal);
  }
}

// A bundle handed over is signed in its own text when it is in the generic form already:
// that text must come out as the writer writes it, and any other is left as it was.
TEST(JSONDoc, SpliceMarshalWritesWhatTheWriterWrites) {
  const signing::jsondoc::RootOverride sig{"signature", R"({"jcs":true})", R"({"data":"QQ=="})"};
  const char* inForm[] = {
      R"({})",
      R"({"a":1})",
      R"({"type":"message"})",
      R"({"a":1,"signature":{"old":1},"z":2})",
      R"({"signature":null})",
      R"({"entry":[{"r":{"s":"x"}},{"r":{"s":"y"}}],"id":"1","resourceType":"Bundle","type":"document"})",
      R"({"\u003c":1,"a":"\u003ca\u0026","signatures":[]})",
      R"({"signatur":{"a":[]}})",
  };
  const char* notInForm[] = {
      R"( {"a":1})", R"({"a":1} )", R"({"z":1,"a":2})", R"({"a":1.0})", R"({"a":1,"a":2})",
      R"({ "a":1})", R"({"a":"<"})", R"([1])",
  };
  for (int wholeTo : {Document::kWholeTree, 1}) {
    for (const char* in : inForm) {
      std::string text = in, want;
      auto doc = Document::Parse(text, wholeTo);
      ASSERT_TRUE(doc) << in;
      doc->WriteMarshal(want, &sig);
      EXPECT_TRUE(doc->SpliceMarshal(text, sig)) << in;
      EXPECT_EQ(text, want) << in;
    }
    for (const char* in : notInForm) {
      std::string text = in;
      auto doc = Document::Parse(text, wholeTo);
      ASSERT_TRUE(doc) << in;
      EXPECT_FALSE(doc->SpliceMarshal(text, sig)) << in;
      EXPECT_EQ(text, in);
    }
  }
  // Only the text the document was read from.
  std::string text = R"({"a":1})", copy = text;
  EXPECT_FALSE(Document::Parse(text)->SpliceMarshal(copy, sig));
}

// A lone UTF-16 surrogate escape reads as U+FFFD and reading goes on, in both written forms.
TEST(JSONDoc, LoneSurrogateEscapesReadAsReplacementCharacter) {
  auto doc = Document::Parse(R"({"a":"\ud800","b":"x\udc00y","c":"\ud800\u0041","d":"\ud800\ud83d\ude00","\udfff":1})");
  ASSERT_TRUE(doc) << doc.error().Text();
  std::string jcs, marshal;
  doc->WriteJCS(jcs);
  doc->WriteMarshal(marshal);
  const char* want = "{\"a\":\"\uFFFD\",\"b\":\"x\uFFFDy\",\"c\":\"\uFFFDA\",\"d\":\"\uFFFD\U0001F600\",\"\uFFFD\":1}";
  EXPECT_EQ(jcs, want);
  EXPECT_EQ(marshal, want);
}

// Containers below the whole tree that are in both forms are kept as text: the forms, the
// generic tree and every error come out as from the whole tree, whatever in a container
// stops it from being kept and wherever that stands.
TEST(JSONDoc, KeptContainersWriteAsTheWholeTree) {
  std::mt19937_64 rng(4103);
  std::vector<std::string> texts = {
      // Each inner container is kept, or stopped by one thing: names out of order or twice,
      // a space, an escape, <>&, U+2028, a number not in its shortest form, "-0".
      R"({"e":[{"r":{"a":{"b":[1,"x",true,null,{}],"c":"Anić"},"d":[]}}]})",
      R"({"e":[{"r":{"a":{"c":1,"b":2}}},{"r":{"a":{"b":1,"b":2}}},{"r":{"a":{"b": 1}}}]})",
      R"({"e":[{"r":{"a":["line\nbreak"]}},{"r":{"a":["<b>"]}},{"r":{"a":["\u2028"]}}]})",
      R"({"e":[{"r":{"a":[1.0]}},{"r":{"a":[1e-7]}},{"r":{"a":[-0]}},{"r":{"a":[0.1,2]}}]})",
      "{\"e\":[{\"r\":{\"a\":{\"n\":\"\u00e9\u2028\"}}}]}",
      // A container kept again as a copy of the last one, and one that only begins like it.
      R"({"e":[{"r":{"a":{"b":[1]},"c":{"b":[1]}}},{"r":{"a":{"b":[1]},"c":{"b":[1],"x":2}}},{"r":{"a":{"b":[1]}}}]})",
  };
  // Many alike entries, so that a container that cannot be kept is passed over for a while
  // and then looked at again.
  json bundle = {{"entry", json::array()}};
  for (int i = 0; i < 40; ++i)
    bundle["entry"].push_back({{"resource", {{"code", {{"coding", {{{"code", i}}}}}}, {"n", json::array({i % 7 ? "a" : "<"})}}}});
  texts.push_back(base::json::Marshal(bundle));
  for (int i = 0; i < 200; ++i) texts.push_back(base::json::Marshal(genericTree(randomValue(rng, 0).dump())));
  for (const auto& text : texts) {
    auto whole = Document::Parse(text);
    ASSERT_TRUE(whole) << text;
    std::string jcs, marshal;
    whole->WriteJCS(jcs);
    whole->WriteMarshal(marshal);
    for (int wholeTo : {1, 2, 4}) {
      auto doc = Document::Parse(text, wholeTo);
      ASSERT_TRUE(doc) << text;
      std::string j, m;
      doc->WriteJCS(j);
      doc->WriteMarshal(m);
      EXPECT_EQ(j, jcs) << wholeTo << " " << text;
      EXPECT_EQ(m, marshal) << wholeTo << " " << text;
      EXPECT_EQ(doc->ToJSON(doc->Root()), whole->ToJSON(whole->Root())) << text;
    }
  }
  // What is kept has no members here; the levels above it are whole.
  auto doc = Document::Parse(texts[0], 2);
  const auto& entry = doc->Element(*doc->Get(doc->Root(), "e"), 0);
  EXPECT_TRUE(entry.kept);
  EXPECT_EQ(doc->Get(entry, "r"), nullptr);
  EXPECT_EQ(doc->ToJSON(entry), json::parse(R"({"r":{"a":{"b":[1,"x",true,null,{}],"c":"Ani\u0107"},"d":[]}})"));
  for (const char* bad : {R"({"a":{"b":{"c":tru}}})", R"({"a":{"b":[1,]}})", R"({"a":{"b":{"c":"\x"}}})",
                          R"({"a":{"b":{"c":1e999}}})", "{\"a\":{\"b\":[\"\xff\"]}}", R"({"a":{"b":[)"}) {
    auto keptDoc = Document::Parse(bad, 1);
    auto wholeDoc = Document::Parse(bad);
    ASSERT_FALSE(keptDoc) << bad;
    ASSERT_FALSE(wholeDoc) << bad;
    EXPECT_EQ(keptDoc.error().Text(), wholeDoc.error().Text()) << bad;
  }
}

TEST(JSONDoc, RejectsWhatJSONDoesNotAllow) {
  const char* bad[] = {"",        "{",          "[1,]",         "{\"a\":1,}",     "01",           "1.",
                       "-",       "1e",         "\"\\x\"",      "\"\\ud800\\u12G4\"", "\"\x01\"",
                       "\"\xff\"", "\"\xc0\xaf\"", "[1] x",        "{\"a\" 1}",      "{a:1}",        "nul",
                       "[1e999]", "'a'",        "\"\\u12G4\""};
  for (const char* text : bad) EXPECT_FALSE(Document::Parse(text)) << text;
  EXPECT_EQ(Document::Parse("{\"a\":").error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(Document::Parse("[1,]").error().Text(), "invalid character ']' at offset 3");
  using namespace std::string_literals;
  const std::pair<std::string, std::string> errors[] = {
      {"{\"a\":1}\0{\"b\":"s, R"(invalid character '\x00' after top-level value)"},
      {"[1] x", "invalid character 'x' after top-level value"},
      {"\"a\0\""s, R"(invalid character '\x00' at offset 2)"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
  };
  for (const auto& [text, err] : errors) {
    auto doc = Document::Parse(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_EQ(doc.error().Text(), err) << text;
  }
  EXPECT_FALSE(Document::Parse(std::string(5000, '[') + std::string(5000, ']')));
  auto tiny = Document::Parse("[1e-400, -1e-400]");
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->Element(tiny->Root(), 0).number, 0.0);
}

}  // namespace
