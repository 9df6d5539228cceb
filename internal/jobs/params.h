// How every job reads its parameters from the request's "params" object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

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
// The string elements of a JSON array in their order, other elements skipped; anything
// but an array reads as an empty list.
std::vector<std::string> TextListParam(const base::json::Value& params, std::string_view key);

// Dates are text parameters read into timestamps.
// Exactly YYYY-MM-DD (midnight UTC) first, else RFC 3339; on failure the RFC 3339 error.
base::Result<base::Timestamp> parseDate(std::string_view text);
// An optional date, RFC 3339 only or by parseDate: none when the parameter is absent (missing,
// null or the empty text). A value that is given but cannot be read gives none as well, and
// the warning "Parametar <key>: nečitljiv datum <value>, <instead>", so that a mistyped date
// that the job replaced can be found in the log; `instead` says what the job takes for it.
std::optional<base::Timestamp> RFC3339Param(const base::json::Value& params, std::string_view key,
                                            std::string_view instead);
std::optional<base::Timestamp> DateParam(const base::json::Value& params, std::string_view key,
                                         std::string_view instead);
// The tail of that warning where the current time is taken.
inline constexpr std::string_view kTakesNow = "uzeto trenutno vrijeme";
// RFC 3339 only; absent or unreadable: the current time.
base::Timestamp RFC3339ParamOrNow(const base::json::Value& params, std::string_view key);
// parseDate; absent or unreadable: the current time.
base::Timestamp DateParamOrNow(const base::json::Value& params, std::string_view key);

// Standard base64 (RFC 4648 section 4) with its trailing "=" characters; line breaks
// inside are skipped. The error text follows "invalid pdf_base64: ".
base::Result<std::string> DecodeStdBase64(std::string_view text);

}  // namespace jobs
