// Records of the immunization registry: what a vaccination job hands over, what the hub
// gets back, and the summary row of a patient's immunization list. The Immunization itself
// is a generic object (keys written sorted).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/timestamp.h"

namespace cezih {

struct ImmunizationInput {
  std::string PatientID{};
  std::string PractitionerID{};
  std::string OrganizationID{};  // accepted, not sent
  std::string VaccineName{};
  std::string VaccineCode{};  // HZZO vaccine code
  std::string LotNumber{};
  std::string Manufacturer{};
  std::int64_t DoseNumber = 0;
  std::int64_t SeriesDoses = 0;
  std::optional<base::Timestamp> OccurrenceDate{};  // none: the current time
  std::string Site{};
  std::string Route{};
  std::string Note{};
};

struct ImmunizationResult {
  std::string ImmunizationID{};
  std::string Status{};
  std::string Message{};  // omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct ImmunizationSummary {
  std::string ID{};
  std::string VaccineName{};
  std::string VaccineCode{};  // omitted when empty
  std::string OccurrenceDate{};
  std::int64_t DoseNumber = 0;   // written also when 0
  std::int64_t SeriesDoses = 0;  // omitted when 0
  std::string LotNumber{};         // omitted when empty
  std::string Manufacturer{};      // omitted when empty
  std::string Status{};

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

// The FHIR Immunization that CreateImmunization posts; no occurrence date: `now`.
nlohmann::json immunizationResource(const ImmunizationInput& in, const base::Timestamp& now);
// The row of one search entry; the reply's own members that are not texts stay empty.
ImmunizationSummary immunizationToSummary(const nlohmann::json& resource);
// The three rows of the mock list, dated back from `now`.
std::vector<ImmunizationSummary> mockImmunizations(const base::Timestamp& now);

}  // namespace cezih
