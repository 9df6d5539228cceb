// How every job reads its parameters from the request's "params" object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace jobs {

// A JSON string; anything else (missing, null, number, bool, array, object) reads as "".
std::string TextParam(const base::json::Value& params, std::string_view key);
// A JSON number truncated toward zero (clamped to the 64-bit range); anything else reads as 0.
std::int64_t NumberParam(const base::json::Value& params, std::string_view key);
// A JSON boolean; anything else, the text "true" included, reads as false.
bool FlagParam(const base::json::Value& params, std::string_view key);
// The text when the parameter reads as a non-empty text; nothing otherwise.
std::optional<std::string> RequiredParam(const base::json::Value& params, std::string_view key);
// "patient_id" and "practitioner_id", both required.
base::Result<> RequirePatientAndPractitioner(const base::json::Value& params);

}  // namespace jobs
