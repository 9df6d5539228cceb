#include "jobs/params.h"

#include <cmath>
#include <limits>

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

}  // namespace jobs
