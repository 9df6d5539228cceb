#include "ws/message.h"

namespace ws {

namespace {

using base::json::Value;

// The first JSON value of `text`; trailing bytes are left unread. Frames nested deeper than
// base::json::kMaxDepth are refused.
base::Result<Value> parseFirstValue(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return base::Fail(base::Error("EOF"));
  return base::json::ParseFirst(text);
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
