// Pregnancy registration: the due date and gestational week worked out from the last
// menstrual period, and the pregnancy recorded as a Condition (ICD-10 Z34.0) in CEZIH's
// pregnancy registry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace cezih {

struct PregnancyRegistration {
  std::string PatientID = {};  // subject
  std::string PractitionerID = {}; // recorder
  std::string OrganizationID = {}; // accepted, not sent
  std::optional<base::Timestamp> LMPDate = {}; // first day of the last menstrual period; required
  std::optional<base::Timestamp> EDDDate = {}; // none: worked out from the LMP
  std::int64_t Gravida = 0;
  std::int64_t Para = 0;
  std::int64_t Abortus = 0;
  std::vector<std::string> RiskFactors = {}; // accepted, not sent
  std::string Status = {};               // accepted, not sent
  std::string Notes = {};                // the end of the note
};

struct PregnancyResult {
  std::string PregnancyID;  // "pregnancy_id"
  std::string Status;       // "status"
  std::string EDDDate;      // "edd_date", YYYY-MM-DD
  std::int64_t GAWeek = 0;  // "ga_week"
  std::string Message;      // "message", omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};
base::Result<> fromJSON(const nlohmann::json& v, PregnancyResult& out);

// The given due date, else 280 calendar days after the LMP (same time of day, the LMP's
// zone); none when neither is given.
std::optional<base::Timestamp> pregnancyDueDate(const PregnancyRegistration& p);
// Whole weeks from the LMP to `now`: elapsed hours / 24 and then / 7, each truncated toward
// zero (a future LMP gives 0 up to a week ahead, negative weeks beyond); 0 without an LMP.
std::int64_t gestationalWeek(const std::optional<base::Timestamp>& lmp, std::chrono::system_clock::time_point now);
// The Condition that records the pregnancy with its LMP and due date, recorded at `recorded`.
nlohmann::json pregnancyCondition(const PregnancyRegistration& p, const base::Timestamp& lmp,
                                  const base::Timestamp& due, const base::Timestamp& recorded);

}  // namespace cezih
