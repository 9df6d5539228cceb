#include "ws/message.h"

#include <random>
#include <vector>

namespace ws {

namespace {

using base::json::Value;

// A string value at least this long, without escapes, is taken straight from the frame:
// the JSON reader would build it in a buffer that grows by doubling and then copy it into
// the tree, four times the string at the peak (a document of 20 MiB in a job's params).
constexpr std::size_t kInPlaceMin = 64u << 10;

// True when `s` is what a JSON string may hold unescaped: well-formed UTF-8 (no overlong
// forms, no surrogates, at most U+10FFFF) without control characters.
bool plainJSONText(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c >= 0x20 && c < 0x80) {
      ++p;
      continue;
    }
    int n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else return false;  // control character or a byte that cannot start a character
    if (end - p <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i <= n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += n + 1;
  }
  return true;
}

// Stands in for a long string in the text given to the reader; the process-wide random
// part keeps any string the hub sends from being taken for one.
const std::string& placeholderPrefix() {
  static const std::string prefix = [] {
    std::random_device rd;
    return fmt::format("{}lifted-{:08x}{:08x}-", '\0', rd(), rd());
  }();
  return prefix;
}

// Puts the long strings back where their placeholders stand.
void restore(Value& v, const std::vector<std::string_view>& lifted) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    const auto& prefix = placeholderPrefix();
    if (s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0) {
      std::size_t i = std::stoul(s.substr(prefix.size()));
      if (i < lifted.size()) s = std::string(lifted[i]);
    }
  } else if (v.is_structured()) {
    for (auto& e : v) restore(e, lifted);
  }
}

// The first JSON value of `text`; trailing bytes are left unread. Frames nested deeper than
// base::json::kMaxDepth are refused.
base::Result<Value> parseFirstValue(std::string_view text, std::size_t inPlaceMin) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Fail(base::Error("EOF"));
  if (text.size() < inPlaceMin) return base::json::ParseFirst(text);
  // Long plain string values are cut out of a copy of the frame before it is read.
  std::string reduced;
  std::vector<std::string_view> lifted;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    std::size_t start = i + 1, j = start;
    bool escapes = false;
    while (j < text.size() && text[j] != '"') {
      if (text[j] == '\\') escapes = true, ++j;
      ++j;
    }
    if (j >= text.size()) break;  // unterminated: the reader says so
    std::size_t after = text.find_first_not_of(" \t\r\n", j + 1);
    bool isKey = after != std::string_view::npos && text[after] == ':';
    std::string_view content = text.substr(start, j - start);
    if (!escapes && !isKey && content.size() >= inPlaceMin && plainJSONText(content)) {
      reduced.append(text.substr(copied, start - copied));  // up to and with the opening quote
      fmt::format_to(std::back_inserter(reduced), "\\u0000{}{}", placeholderPrefix().substr(1), lifted.size());
      lifted.push_back(content);
      copied = j;
    }
    i = j;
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
