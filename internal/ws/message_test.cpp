/*
 * Tests the hub protocol's frame builders, its decoder and the address splitter. AuthFrame and
 * JobResponseFrame are checked against exact text: keys in byte order, optional keys left out, and
 * <, >, &, U+2028 and U+2029 escaped. The DecodeMessage tests cover absent and null keys, wrong
 * types, the depth bound and the path that lifts long strings, whose results and errors must match
 * base::json::ParseFirst on the whole frame. The LongText tests run once on each CPU path.
 * ParseURL cases cover default ports, IPv6 brackets, fragments and refused control characters.
 */
#include "ws/message.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/cpu_paths.h"
#include "ws/conn.h"

namespace ws {
namespace {

TEST(AuthFrame, ExactTextWithLineBreak) {
  EXPECT_EQ(AuthFrame("tok", "0.2.0"), "{\"kind\":\"auth\",\"token\":\"tok\",\"version\":\"0.2.0\"}\n");
  EXPECT_EQ(AuthFrame("", ""), "{\"kind\":\"auth\",\"token\":\"\",\"version\":\"\"}\n");
  // The writer escapes <, > and & in strings the way escapeRaw does in results, so both parts of
  // the agent's output agree.
  EXPECT_EQ(AuthFrame("a<b>&\"", "v"), "{\"kind\":\"auth\",\"token\":\"a\\u003cb\\u003e\\u0026\\\"\",\"version\":\"v\"}\n");
}

TEST(JobResponseFrame, KeysSortedAndOptionalKeysLeftOut) {
  // Without a result the frame is the writer's text alone, with no line break, unlike AuthFrame.
  EXPECT_EQ(JobResponseFrame("u1", true, std::nullopt, ""), R"({"job_uuid":"u1","kind":"job.response","status":"ok"})");
  EXPECT_EQ(JobResponseFrame("u1", false, std::nullopt, ""),
            R"({"job_uuid":"u1","kind":"job.response","status":"failed"})");
  EXPECT_EQ(JobResponseFrame("u1", false, std::nullopt, "boom <x>"),
            R"({"error":"boom \u003cx\u003e","job_uuid":"u1","kind":"job.response","status":"failed"})");
  EXPECT_EQ(JobResponseFrame("u1", true, std::string(R"({"a":[1,"<&>"],"b":null})"), ""),
            R"({"data":{"a":[1,"\u003c\u0026\u003e"],"b":null},"job_uuid":"u1","kind":"job.response","status":"ok"})");
  // Only std::nullopt leaves "data" out; a result of JSON null still gives the key.
  EXPECT_EQ(JobResponseFrame("u1", true, std::string("null"), ""),
            R"({"data":null,"job_uuid":"u1","kind":"job.response","status":"ok"})");
}

// Long strings are scanned in blocks, sixty-four bytes at a time with AVX2 and sixteen
// without: both CPU paths run the tests of long results and long frames.
class LongText : public testsupport::CPUPaths {};
// Runs each TEST_P of LongText on each CPU path the fixture offers.
BRIDGE_ON_BOTH_CPU_PATHS(LongText);

// The escapes land wherever the character stands: in the first block of the scan, past
// several whole blocks, or in the tail behind the last whole block.
TEST_P(LongText, JobResponseEscapesAnywhereInALongResult) {
  struct Special {
    std::string raw, escaped;
  } specials[] = {{"<", "\\u003c"},
                  {">", "\\u003e"},
                  {"&", "\\u0026"},
                  {"\xE2\x80\xA8", "\\u2028"},
                  {"\xE2\x80\xA9", "\\u2029"},
                  {"\xE2\x80\x94", "\xE2\x80\x94"}};  // an em dash stays as it is
  // Offsets count within the 200-byte run; in the scanned result each stands one byte later,
  // behind the opening quote, so 63 lands on the first byte of the second 64-byte block.
  std::vector<size_t> offsets = {0, 63, 64, 79, 80, 100, 130, 150, 199};
  // Every place of one whole 16-byte block past the seventh.
  for (size_t at = 111; at <= 128; ++at) offsets.push_back(at);
  for (size_t at : offsets) {
    for (const auto& sp : specials) {
      std::string text(200, 'a');
      // The em dash has the lead byte 0xE2, so escapeRaw starts copying there, but it keeps the
      // three bytes because the third is neither 0xA8 nor 0xA9.
      std::string data = "\"" + text.substr(0, at) + sp.raw + text.substr(at) + "\"";
      std::string want = "\"" + text.substr(0, at) + sp.escaped + text.substr(at) + "\"";
      EXPECT_EQ(JobResponseFrame("u1", true, data, ""),
                R"({"data":)" + want + R"(,"job_uuid":"u1","kind":"job.response","status":"ok"})")
          << "at " << at << ": " << sp.escaped;
    }
  }
}

// A result with room at its end becomes the frame in its own buffer: a fetched document
// is not copied once more.
TEST(JobResponseFrame, BuiltInTheResultsBuffer) {
  std::string data = "\"" + std::string(1 << 20, 'Q') + "\"";
  data.reserve(data.size() + 256);
  const char* buffer = data.data();
  std::string frame = JobResponseFrame("u1", true, std::move(data), "");
  // The address is unchanged because escapeRaw found nothing to change, and the 8-byte prefix, the
  // comma and the keys behind it fit in the 256 reserved bytes.
  EXPECT_EQ(frame.data(), buffer);
  EXPECT_TRUE(frame.starts_with(R"({"data":"QQQ)"));
  EXPECT_TRUE(frame.ends_with(R"(QQQ","job_uuid":"u1","kind":"job.response","status":"ok"})"));
}

TEST(DecodeMessage, JobRequest) {
  // The extra key and the bytes after the closing brace are ignored.
  auto m = DecodeMessage(R"({"kind":"job.request","job_uuid":"j1","type":"cezih.bridge.ping",)"
                         R"("params":{"oib":"123","n":2.5},"doctor_id":12,"extra":[1]} trailing junk)");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->kind, "job.request");
  EXPECT_EQ(m->jobUUID, "j1");
  EXPECT_EQ(m->type, "cezih.bridge.ping");
  EXPECT_EQ(m->params["oib"], "123");
  EXPECT_EQ(m->params["n"], 2.5);
  EXPECT_EQ(m->doctorID, 12);
}

TEST(DecodeMessage, AbsentAndNullValues) {
  // An absent key and a null one give the same defaults.
  for (const char* frame : {R"({"kind":"job.request"})", R"({"kind":"job.request","params":null,"doctor_id":null})"}) {
    auto m = DecodeMessage(frame);
    ASSERT_TRUE(m) << frame;
    EXPECT_TRUE(m->params.is_null()) << frame;
    EXPECT_FALSE(m->doctorID) << frame;
  }
  auto m = DecodeMessage(R"({"kind":"auth.ok","bridge_id":7,"org_id":3})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->bridgeID, 7);
  EXPECT_EQ(m->orgID, 3);
  // A null frame gives an empty Message and no error.
  ASSERT_TRUE(DecodeMessage("null"));
  EXPECT_EQ(DecodeMessage("null")->kind, "");
}

TEST(DecodeMessage, RejectsWrongTypesAndNonJSON) {
  for (const char* frame : {
           R"({"kind":"auth.ok","bridge_id":"7"})",
           R"({"kind":"job.request","params":[1,2]})",
           R"({"kind":"job.request","params":"x"})",
           R"({"kind":"job.request","doctor_id":1.5})",
           R"({"kind":"job.request","doctor_id":"12"})",
           R"({"kind":5})",
           R"({"kind":"auth.error","reason":{}})",
           R"({"kind":"x","error":1})",
           R"({"kind":"x","org_id":true})",
           R"([1,2])",
           "",
           "   ",
           "not json",
           R"({"kind":"ping")",
       }) {
    EXPECT_FALSE(DecodeMessage(frame)) << frame;
  }
  // Blank frames end in parseFirstValue's own EOF before the reader runs; "   " takes the same
  // early return.
  EXPECT_EQ(DecodeMessage("").error().Text(), "EOF");
}

TEST(DecodeMessage, DeepNestingIsRefusedNotACrash) {
  auto nested = [](size_t levels) {  // the frame's own object is the first level
    // For levels L: the frame's object is level 1, params is level 2, then L-2 brackets.
    return R"({"kind":"job.request","params":{"a":)" + std::string(levels - 2, '[') + std::string(levels - 2, ']') + "}}";
  };
  auto ok = DecodeMessage(nested(1000));
  ASSERT_TRUE(ok) << ok.error().Text();
  // Marshal gives {"a": (5 bytes), 2 × 998 brackets and } (1 byte), which is 2 × 998 + 6.
  EXPECT_EQ(base::json::Marshal(ok->params).size(), 2 * (1000 - 2) + 6);
  // 1000 levels read and 1001 are refused; 200000 levels still end in the error and do not crash.
  for (size_t levels : {1001, 200000}) {
    auto m = DecodeMessage(nested(levels));
    ASSERT_FALSE(m) << levels;
    EXPECT_EQ(m.error().Text(), "exceeded max depth") << levels;
  }
}

// Long strings are taken from the frame in place; the result and every error are those of
// the JSON reader on the whole frame.
TEST_P(LongText, DecodeMessageReadsLongStringsAsTheReaderReadsThem) {
  // At 100000 bytes, big is past the 64 KiB bound and is lifted. The 70000 x bytes put utf8 past
  // it too.
  const std::string big(100000, 'A');
  const std::string utf8 = std::string(70000, 'x') + "čž€😀";
  std::vector<std::string> good = {
      R"({"kind":"job.request","job_uuid":")" + big + R"(","params":{"pdf":")" + big + R"(","list":[")" + utf8 +
          R"(",1],")" + big + R"(":"key","esc":")" + big + R"(\n"}} trailing)",
      R"({"kind":"x","params":{"a":")" + big + R"(","a":"later wins"}})",
      R"({"kind":"x","params":{"s":")" + std::string(70000, 'y') + "\\u0000lifted-0\"}}",
      // A JSON text carried as a string: escapes of every kind, lone surrogates read as U+FFFD.
      R"({"kind":"x","params":{"doc":"{\"a\":\"\\\"\\\\\/\b\f\n\r\t\u00e9\u20AC\ud83d\ude00\u0000)" + big +
          R"(\ud800\udc00x\ud800\u0041\udbff\"}","tail":")" + big + R"(\"\\"}})",
      R"({"kind":"x","params":{"doc":")" + big + R"(\\\\","next":")" + utf8 + R"(\n"}})",
  };
  // Escaped quotes and backslash runs at every place of the blocks the closing quote is
  // looked for in, and across them.
  for (size_t at = 0; at < 130; ++at) {
    // Each frame ends a string with an escaped backslash. Moving it by `at` bytes puts the
    // backslash runs on every offset of the 64-byte blocks that closingQuote scans.
    good.push_back(R"({"kind":"x","params":{"doc":")" + std::string(at, 'a') + R"(\"\\\\\"\\)" + big +
                   R"(\\","b":")" + std::string(at, 'b') + R"(\\\\"}})");
  }
  for (const auto& frame : good) {
    auto m = DecodeMessage(frame);
    ASSERT_TRUE(m) << m.error().Text();
    auto want = base::json::ParseFirst(frame);
    ASSERT_TRUE(want);
    EXPECT_EQ(m->params, (*want)["params"]);
    EXPECT_EQ(m->jobUUID, want->value("job_uuid", ""));
  }
  const std::vector<std::string> bad = {
      R"({"kind":"x","params":{"a":")" + big + R"(",}})",
      R"({"kind":"x","params":{"a":")" + big + "\x01\"}}",
      R"({"kind":"x","params":{"a":")" + big + "\xC0\xAF\"}}",
      R"({"kind":"x","params":{"a":")" + big + "\xED\xA0\x80\"}}",
      R"({"kind":"x","params":{"a":")" + big,
      R"({"kind":")" + big + R"(","params":[]})",
      R"({"kind":"x","params":{"a":")" + big + R"(\x"}})",
      R"({"kind":"x","params":{"a":")" + big + R"(\u12G4"}})",
      R"({"kind":"x","params":{"a":")" + big + "\\n\x01\"}}",
      R"({"kind":"x","params":{"a":")" + big + "\\n\xC3\"}}",
      R"({"kind":"x","params":{"a":")" + big + R"(\")",
  };
  for (const auto& frame : bad) {
    auto m = DecodeMessage(frame);
    // Only the last 10 bytes are printed, because the frames run past 100 KB.
    ASSERT_FALSE(m) << frame.substr(frame.size() - 10);
    auto want = base::json::ParseFirst(frame);
    // The params-array frame reads as JSON and fails only in readParams, so it has no reader text
    // to match.
    if (!want) {
      EXPECT_EQ(m.error().Text(), want.error().Text());
    }
  }
}

TEST(ParseURL, Forms) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* hostHeader;
    const char* target;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws/bridge", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/ws/bridge"},
      {"wss://hub.example/ws?x=1", true, "hub.example", "443", "hub.example", "/ws?x=1"},
      {"ws://hub.example", false, "hub.example", "80", "hub.example", "/"},
      {"WSS://hub.example:443/a#frag", true, "hub.example", "443", "hub.example", "/a"},
      {"ws://[::1]:9000/p", false, "::1", "9000", "[::1]:9000", "/p"},
      {"ws://h?q", false, "h", "80", "h", "/?q"},
  };
  for (const auto& c : cases) {
    auto t = detail::ParseURL(c.url);
    ASSERT_TRUE(t) << c.url;
    EXPECT_EQ(t->tls, c.tls) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->hostHeader, c.hostHeader) << c.url;
    EXPECT_EQ(t->target, c.target) << c.url;
  }
  // These are refused: a scheme other than ws or wss, no scheme, an empty host, a port that is not
  // a number, and an unclosed bracket.
  for (const char* bad : {"https://hub.example/ws", "hub.example", "ws://", "ws://h:port/", "ws://[::1/"}) {
    EXPECT_FALSE(detail::ParseURL(bad)) << bad;
  }
  // CR LF, DEL and tab anywhere in the address are refused with one error text, so none reaches
  // the Host header or the request target.
  for (const char* injected : {"ws://127.0.0.1:9/bridge\r\nX-Injected: 1", "ws://h/a\x7f", "ws://h\t/"}) {
    auto t = detail::ParseURL(injected);
    ASSERT_FALSE(t) << injected;
    EXPECT_EQ(t.error().Text(), "invalid control character in URL");
  }
}

}  // namespace
}  // namespace ws
