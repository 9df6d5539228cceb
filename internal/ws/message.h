// The frames of the hub protocol: what the link writes and how it reads what arrives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ws {

// A job's result as JSON text (generic trees through base::json::Marshal, typed records
// through base::json::Writer); nothing when the job returned no result.
using JobResult = std::optional<std::string>;

// One inbound frame. Every key is optional; a JSON null leaves a field at its default.
struct Message {
  std::string kind;
  std::string jobUUID;                 // "job_uuid"
  std::string type;                    // "type": the job kind
  base::json::Value params;            // an object, or null when absent
  std::optional<std::int64_t> doctorID;  // "doctor_id"
  std::string status;
  base::json::Value data;
  std::string error;
  std::string reason;
  std::int64_t bridgeID = 0;  // "bridge_id"
  std::int64_t orgID = 0;     // "org_id"
};

// Decodes the first JSON value of a frame; what follows it is ignored. A known key of the
// wrong JSON type, an empty frame or a frame that is not JSON is an error.
base::Result<Message> DecodeMessage(std::string_view frame);
// DecodeMessage with long plain strings taken in place from `inPlaceMin` bytes on instead of
// 64 KiB: a lower bound lets tests and fuzzers send small frames down that path.
base::Result<Message> DecodeMessageInPlaceFrom(std::string_view frame, std::size_t inPlaceMin);

// {"kind":"auth","token":…,"version":…} and a line break.
std::string AuthFrame(std::string_view token, std::string_view version);

// The job response: keys in byte order, "data" only with a result, "error" only when non-empty.
// The result is taken over: the frame is built in its buffer.
std::string JobResponseFrame(std::string_view jobUUID, bool ok, JobResult data, std::string_view error);

}  // namespace ws
