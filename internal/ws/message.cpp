#include "ws/message.h"

#include <cstring>
#include <random>
#include <variant>
#include <vector>

#include "base/json_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ws {

namespace {

using base::json::Value;
namespace scan = base::json::scan;

// A string value at least this long is taken out of the frame before the JSON reader sees
// it: the reader would build it a character at a time in a buffer that grows by doubling and
// then copy it into the tree, four times the string at the peak (a document of 20 MiB in a
// job's params, often a JSON text itself and so full of escapes).
constexpr std::size_t kInPlaceMin = 64u << 10;

// Stands in for a long string in the text given to the reader; the process-wide random
// part keeps any string the hub sends from being taken for one.
const std::string& placeholderPrefix() {
  static const std::string prefix = [] {
    std::random_device rd;
    return fmt::format("{}lifted-{:08x}{:08x}-", '\0', rd(), rd());
  }();
  return prefix;
}

// A long string taken out of the frame: a view of it when it has no escapes, else its value.
using Lifted = std::variant<std::string_view, std::string>;

// Whether `i`, where scan::PlainUntilEscape stopped, is an escape or the end: what comes
// before it the JSON reader takes as it stands.
bool atEscapeOrEnd(std::string_view s, std::size_t i) { return i == s.size() || s[i] == '\\'; }

// The value of a string's content (the text between its quotes) as the JSON reader gives
// it, a lone surrogate as U+FFFD; nothing where the reader would refuse it, so that it stays
// in the text and the reader names the fault. A document sent as a JSON text in a string has
// an escape every few bytes: the value is written in one pass into room made once (decoding
// never lengthens a text), and the runs between escapes are passed sixteen bytes at a time.
std::optional<Lifted> liftContent(std::string_view s) {
  std::size_t i = scan::PlainUntilEscape(s, 0);
  if (!atEscapeOrEnd(s, i)) return std::nullopt;
  if (i == s.size()) return Lifted(s);
  bool ok = true;
  std::string out;
  out.resize_and_overwrite(s.size(), [&](char* buf, std::size_t) -> std::size_t {
    std::memcpy(buf, s.data(), i);
    char* w = buf + i;
    while (i < s.size()) {  // at a backslash
      const std::size_t b = i;
      if (b + 1 >= s.size()) return ok = false, 0;
      i = b + 2;
      if (int c = scan::ShortEscape(s[b + 1]); c >= 0) {
        *w++ = static_cast<char>(c);
      } else if (s[b + 1] == 'u') {
        long u = scan::UnitAt(s, b);
        if (u < 0) return ok = false, 0;
        i = b + 6;
        std::uint32_t cp = static_cast<std::uint32_t>(u);
        if (u >= 0xD800 && u <= 0xDBFF) {
          long lo = scan::UnitAt(s, i);
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((static_cast<std::uint32_t>(u) - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          cp = 0xFFFD;
        }
        w = scan::PutUTF8(w, cp);
      } else {
        return ok = false, 0;
      }
      const std::size_t run = i;
      i = scan::PlainUntilEscape(s, i);
      if (!atEscapeOrEnd(s, i)) return ok = false, 0;
      std::memcpy(w, s.data() + run, i - run);
      w += i - run;
    }
    return static_cast<std::size_t>(w - buf);
  });
  if (!ok) return std::nullopt;
  return Lifted(std::move(out));
}

// Puts the long strings back where their placeholders stand.
void restore(Value& v, std::vector<Lifted>& lifted) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    const auto& prefix = placeholderPrefix();
    if (s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0) {
      std::size_t i = std::stoul(s.substr(prefix.size()));
      if (i < lifted.size()) {
        if (auto* view = std::get_if<std::string_view>(&lifted[i])) s = std::string(*view);
        else s = std::move(std::get<std::string>(lifted[i]));
      }
    }
  } else if (v.is_structured()) {
    for (auto& e : v) restore(e, lifted);
  }
}

// The quotes among 64 bytes, a bit each.
std::uint64_t quotes64(const char* p) {
#if defined(__SSE2__)
  std::uint64_t m = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    m |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))))) << (16 * k);
  }
  return m;
#else
  std::uint64_t m = 0;
  for (int k = 0; k < 64; ++k) m |= static_cast<std::uint64_t>(p[k] == '"') << k;
  return m;
#endif
}

// Where the string whose content starts at `start` ends: its closing quote, the first one
// not escaped by an odd run of backslashes; npos when the text ends first. The quotes are
// found sixty-four bytes at a time: a document sent as a JSON text in a string holds an
// escaped quote every few bytes.
std::size_t closingQuote(std::string_view text, std::size_t start) {
  auto escaped = [&](std::size_t j) {
    std::size_t k = j;
    while (k > start && text[k - 1] == '\\') --k;
    return (j - k) % 2 == 1;
  };
  std::size_t i = start;
  for (; i + 64 <= text.size(); i += 64) {
    for (std::uint64_t q = quotes64(text.data() + i); q != 0; q &= q - 1) {
      std::size_t j = i + static_cast<std::size_t>(__builtin_ctzll(q));
      if (!escaped(j)) return j;
    }
  }
  for (std::size_t j = text.find('"', i); j != std::string_view::npos; j = text.find('"', j + 1))
    if (!escaped(j)) return j;
  return std::string_view::npos;
}

// The first JSON value of `text`; trailing bytes are left unread. Frames nested deeper than
// base::json::kMaxDepth are refused.
base::Result<Value> parseFirstValue(std::string_view text, std::size_t inPlaceMin) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Fail(base::Error("EOF"));
  if (text.size() < inPlaceMin) return base::json::ParseFirst(text);
  // Long string values are cut out of a copy of the frame before it is read.
  std::string reduced;
  std::vector<Lifted> lifted;
  std::size_t copied = 0;
  for (std::size_t i = text.find('"'); i != std::string_view::npos; i = text.find('"', i + 1)) {
    std::size_t start = i + 1, j = closingQuote(text, start);
    if (j == std::string_view::npos) break;  // unterminated: the reader says so
    i = j;
    std::string_view content = text.substr(start, j - start);
    if (content.size() < inPlaceMin) continue;
    std::size_t after = text.find_first_not_of(" \t\r\n", j + 1);
    if (after != std::string_view::npos && text[after] == ':') continue;  // a key
    auto value = liftContent(content);
    if (!value) continue;
    lifted.push_back(std::move(*value));
    reduced.append(text.substr(copied, start - copied));  // up to and with the opening quote
    fmt::format_to(std::back_inserter(reduced), "\\u0000{}{}", placeholderPrefix().substr(1), lifted.size() - 1);
    copied = j;
  }
  if (lifted.empty()) return base::json::ParseFirst(text);
  reduced.append(text.substr(copied));
  auto v = base::json::ParseFirst(reduced);
  // A frame that does not read is read again as it came, for the reader's own error text.
  if (!v) return base::json::ParseFirst(text);
  restore(*v, lifted);
  return v;
}

// Moves the params object out of the frame's tree: a large one is never copied.
base::Result<> readParams(Value& obj, Value& out) {
  auto it = obj.find("params");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field params of type object", base::json::TypeName(*it)));
  }
  out = std::move(*it);
  return {};
}

// The bytes escapeRaw changes: <, >, & and the lead byte of U+2028 and U+2029.
bool special(char c) { return c == '<' || c == '>' || c == '&' || c == '\xE2'; }

// Where the first such byte stands, or npos; blocks are tested whole, as a document of
// hundreds of megabytes has none.
size_t firstSpecial(std::string_view s) {
  constexpr size_t kBlock = 64;
  size_t i = 0;
  for (; i + kBlock <= s.size(); i += kBlock) {
    bool any = false;
    for (size_t k = 0; k < kBlock; ++k) any |= special(s[i + k]);
    if (any) break;
  }
  for (; i < s.size(); ++i) {
    if (special(s[i])) return i;
  }
  return std::string_view::npos;
}

// Inside JSON text these characters can only stand in strings, where the escaped form
// means the same; so a result written by any writer leaves the agent in the agent's form.
// A text with nothing to escape is returned as it came, its buffer untouched.
std::string escapeRaw(std::string json) {
  size_t i = firstSpecial(json);
  if (i == std::string_view::npos) return json;
  std::string out;
  out.reserve(json.size() + 16);
  out.append(json, 0, i);
  for (; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' && (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

base::Result<Message> DecodeMessage(std::string_view frame) { return DecodeMessageInPlaceFrom(frame, kInPlaceMin); }

base::Result<Message> DecodeMessageInPlaceFrom(std::string_view frame, std::size_t inPlaceMin) {
  auto parsed = parseFirstValue(frame, inPlaceMin);
  if (!parsed) return base::Fail(parsed.error());
  Value& v = *parsed;
  Message m;
  if (v.is_null()) return m;
  if (!v.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into a message", base::json::TypeName(v)));
  }
  using namespace base::json;
  for (auto r : {ReadString(v, "kind", m.kind), ReadString(v, "job_uuid", m.jobUUID), ReadString(v, "type", m.type),
                 readParams(v, m.params), ReadOptInt(v, "doctor_id", m.doctorID), ReadString(v, "status", m.status),
                 ReadString(v, "error", m.error), ReadString(v, "reason", m.reason),
                 ReadInt(v, "bridge_id", m.bridgeID), ReadInt(v, "org_id", m.orgID)}) {
    if (!r) return base::Fail(r.error());
  }
  if (auto it = v.find("data"); it != v.end()) m.data = std::move(*it);
  return m;
}

std::string AuthFrame(std::string_view token, std::string_view version) {
  base::json::Writer w;
  w.BeginObject().Field("kind", "auth").Field("token", token).Field("version", version).EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

std::string JobResponseFrame(std::string_view jobUUID, bool ok, JobResult data, std::string_view error) {
  base::json::Writer w;
  w.BeginObject();
  if (!error.empty()) w.Field("error", error);
  w.Field("job_uuid", jobUUID).Field("kind", "job.response").Field("status", ok ? "ok" : "failed");
  w.EndObject();
  std::string rest = w.Take();
  if (!data) return rest;
  // "data" sorts first. The frame grows in the result's own buffer: a result that left room
  // at its end (a fetched document) is not copied.
  std::string frame = escapeRaw(std::move(*data));
  frame.insert(0, R"({"data":)");
  frame.push_back(',');
  frame.append(rest, 1);
  return frame;
}

}  // namespace ws
