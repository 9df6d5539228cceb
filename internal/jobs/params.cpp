#include "jobs/params.h"

#include <cmath>
#include <limits>

#include "base/text.h"
#include "logger/logger.h"

namespace jobs {

namespace {

const base::json::Value* find(const base::json::Value& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

}  // namespace

std::string TextParam(const base::json::Value& params, std::string_view key) {
  const auto* v = find(params, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t NumberParam(const base::json::Value& params, std::string_view key) {
  const auto* v = find(params, key);
  if (!v || !v->is_number()) return 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  double d = std::trunc(v->get<double>());
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<std::int64_t>(d);
}

bool FlagParam(const base::json::Value& params, std::string_view key) {
  const auto* v = find(params, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> RequiredParam(const base::json::Value& params, std::string_view key) {
  std::string s = TextParam(params, key);
  if (s.empty()) return std::nullopt;
  return s;
}

base::Result<> RequirePatientAndPractitioner(const base::json::Value& params) {
  if (!RequiredParam(params, "patient_id") || !RequiredParam(params, "practitioner_id")) {
    return base::Fail(base::Error("patient_id i practitioner_id obavezni"));
  }
  return {};
}

std::vector<std::string> TextListParam(const base::json::Value& params, std::string_view key) {
  std::vector<std::string> out;
  const auto* v = find(params, key);
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

base::Result<base::Timestamp> parseDate(std::string_view text) {
  if (auto day = base::ParseDateOnly(text)) return *day;
  return base::ParseRFC3339(text);
}

namespace {

std::optional<base::Timestamp> optionalDate(const base::json::Value& params, std::string_view key,
                                            std::string_view instead,
                                            base::Result<base::Timestamp> (*read)(std::string_view)) {
  const auto* v = find(params, key);
  if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) return std::nullopt;
  if (v->is_string()) {
    if (auto t = read(v->get_ref<const std::string&>())) return *t;
  }
  // A text is shown quoted, any other value as the JSON it came as; bounded either way, and
  // a URL pasted in by mistake keeps its password out of the log: hidden before the cut, so
  // that no password the cut ends inside shows its beginning.
  const std::string shown =
      v->is_string() ? base::Quote(logger::Cut(base::HideURLPasswords(v->get_ref<const std::string&>())))
                     : logger::Cut(base::HideURLPasswords(base::json::Marshal(*v)));
  logger::Warn("Parametar {}: nečitljiv datum {}, {}", key, shown, instead);
  return std::nullopt;
}

}  // namespace

std::optional<base::Timestamp> RFC3339Param(const base::json::Value& params, std::string_view key,
                                            std::string_view instead) {
  return optionalDate(params, key, instead, &base::ParseRFC3339);
}

std::optional<base::Timestamp> DateParam(const base::json::Value& params, std::string_view key,
                                         std::string_view instead) {
  return optionalDate(params, key, instead, &parseDate);
}

base::Timestamp RFC3339ParamOrNow(const base::json::Value& params, std::string_view key) {
  if (auto t = RFC3339Param(params, key, kTakesNow)) return *t;
  return base::Timestamp::Now();
}

base::Timestamp DateParamOrNow(const base::json::Value& params, std::string_view key) {
  if (auto t = DateParam(params, key, kTakesNow)) return *t;
  return base::Timestamp::Now();
}

base::Result<std::string> DecodeStdBase64(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact.push_back(c);
  }
  auto bytes = base::DecodeBase64Std(compact);
  if (!bytes) return base::Fail(base::Error("illegal base64 data (standard alphabet with trailing '=' padding expected)"));
  return std::move(*bytes);
}

}  // namespace jobs
