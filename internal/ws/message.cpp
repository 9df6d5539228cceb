#include "ws/message.h"

namespace ws {

namespace {

using base::json::Value;

// Real frames nest a few dozen levels. Deeper ones are refused: copying, writing or freeing
// a tree recurses once per level, and a deep enough frame would exhaust a thread's stack.
constexpr std::size_t kMaxDepth = 1000;

// The tree builder with a bound on nesting.
class BoundedDom {
 public:
  explicit BoundedDom(Value& v) : dom_(v, true) {}
  bool null() { return dom_.null(); }
  bool boolean(bool b) { return dom_.boolean(b); }
  bool number_integer(Value::number_integer_t i) { return dom_.number_integer(i); }
  bool number_unsigned(Value::number_unsigned_t u) { return dom_.number_unsigned(u); }
  bool number_float(Value::number_float_t f, const Value::string_t& s) { return dom_.number_float(f, s); }
  bool string(Value::string_t& s) { return dom_.string(s); }
  bool binary(Value::binary_t& b) { return dom_.binary(b); }
  bool start_object(std::size_t n) { return ++depth_ <= kMaxDepth && dom_.start_object(n); }
  bool key(Value::string_t& k) { return dom_.key(k); }
  bool end_object() { return --depth_, dom_.end_object(); }
  bool start_array(std::size_t n) { return ++depth_ <= kMaxDepth && dom_.start_array(n); }
  bool end_array() { return --depth_, dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }
  bool tooDeep() const { return depth_ > kMaxDepth; }

 private:
  nlohmann::detail::json_sax_dom_parser<Value> dom_;
  std::size_t depth_ = 0;
};

// The first JSON value of `text`; trailing bytes are left unread.
base::Result<Value> parseFirstValue(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Fail(base::Error("EOF"));
  Value v;
  try {
    BoundedDom sax(v);
    Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, /*strict=*/false);
    if (sax.tooDeep()) return base::Fail(base::Error("exceeded max depth"));
  } catch (const nlohmann::json::exception& e) {
    // Keep base::json's wording of parse errors.
    auto r = base::json::Parse(text);
    if (!r) return base::Fail(r.error());
    return base::Fail(base::Error(e.what()));
  }
  return v;
}

base::Result<> readParams(const Value& obj, Value& out) {
  auto it = obj.find("params");
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into field params of type object", base::json::TypeName(*it)));
  }
  out = *it;
  return {};
}

// Inside JSON text these characters can only stand in strings, where the escaped form
// means the same; so a result written by any writer leaves the agent in the agent's form.
std::string escapeRaw(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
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

base::Result<Message> DecodeMessage(std::string_view frame) {
  auto parsed = parseFirstValue(frame);
  if (!parsed) return base::Fail(parsed.error());
  const Value& v = *parsed;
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
  if (auto it = v.find("data"); it != v.end()) m.data = *it;
  return m;
}

std::string AuthFrame(std::string_view token, std::string_view version) {
  base::json::Writer w;
  w.BeginObject().Field("kind", "auth").Field("token", token).Field("version", version).EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

std::string JobResponseFrame(std::string_view jobUUID, bool ok, const JobResult& data, std::string_view error) {
  base::json::Writer w;
  w.BeginObject();
  if (data) w.Key("data").Raw(escapeRaw(*data));
  if (!error.empty()) w.Field("error", error);
  w.Field("job_uuid", jobUUID).Field("kind", "job.response").Field("status", ok ? "ok" : "failed");
  w.EndObject();
  return w.Take();
}

}  // namespace ws
