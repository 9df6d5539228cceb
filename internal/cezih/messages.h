// Signed FHIR messages for conditions (health issues) and encounters (visits), and the
// searches of both. A message is a Bundle of type "message" holding a MessageHeader and
// the resource; it is written with the JSON writer (every value escaped), signed by the
// signer of the calling job and posted to the service's "$process-message" endpoint.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace cezih {

struct ConditionRegistration {
  std::string PatientMBO;          // required
  std::string PractitionerID;      // HZJZ number; required; also the signing practitioner
  std::string OrganizationID;      // HZZO code; required
  std::string LocalID;             // empty: a new UUID is stored here before sending
  std::string Code;                // ICD-10
  std::string Display;
  std::string OnsetDate;           // empty: today (local date)
  std::string ClinicalStatus;      // empty: "active"; sent with event "2.6" only
  std::string VerificationStatus;  // empty: "confirmed" for "2.6", else "unconfirmed"
  std::string EventCode;           // empty: "2.1"; "2.6" updates a known condition
  std::string GlobalID;            // required for "2.6"
};

struct EncounterRegistration {
  std::string PatientMBO;
  std::string PractitionerID;  // HZJZ number; required; also the signing practitioner
  std::string OrganizationID;  // HZZO code; required
  std::string Class;           // empty: "9"
  std::string Type;            // empty: "1"
  std::string Reason;          // accepted, not sent
  std::string DiagnosisCode;   // accepted, not sent
  std::string DiagnosisText;   // accepted, not sent
  base::timefmt::Zoned StartTime;
  std::optional<base::timefmt::Zoned> EndTime;  // none: the visit has no end yet
  std::string Status;       // empty: "in-progress"
  std::string EventCode;    // empty: "1.1"; "1.2" updates, "1.3" closes a known visit
  std::string EncounterID;  // required for every event but "1.1"
  std::string PatientID;    // the MBO when PatientMBO is empty
};

struct ConditionResult {
  std::string GlobalID;
  std::string LocalID;
  std::string Status;

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct EncounterResult {
  std::string EncounterID;
  std::string Status;
  std::string Message;  // omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

// A FHIR Condition as a search entry is read; other members are dropped.
struct Condition {
  std::string ResourceType;
  std::string ID;
  nlohmann::json ClinicalStatus, VerificationStatus, Severity, Code, Subject;  // objects or null
  std::vector<nlohmann::json> Category;
  std::vector<nlohmann::json> Note;
  std::string OnsetDateTime;
  std::string RecordedDate;
};
base::Result<> fromJSON(const nlohmann::json& v, Condition& out);

// One row of the condition list.
struct ConditionSummary {
  std::string ID;
  std::string Code;
  std::string Display;
  std::string ClinicalStatus;
  std::string Severity;      // omitted when empty, as are the fields below
  std::string OnsetDate;
  std::string RecordedDate;
  std::string Note;

  void Write(base::json::Writer& w) const;
};

// A FHIR Encounter as a search entry is read, and as the list hands it to the hub.
struct Encounter {
  std::string ResourceType;
  std::string ID;  // omitted when empty
  std::string Status;
  nlohmann::json Class;                      // null when absent
  std::vector<nlohmann::json> Type;          // omitted when empty
  nlohmann::json Subject;                    // null when absent
  std::vector<nlohmann::json> Participant;   // omitted when empty
  nlohmann::json Period;                     // null when absent
  std::vector<nlohmann::json> ReasonCode;    // omitted when empty
  std::vector<nlohmann::json> Diagnosis;     // omitted when empty
  nlohmann::json ServiceProvider;            // omitted when absent or empty

  void Write(base::json::Writer& w) const;
};
base::Result<> fromJSON(const nlohmann::json& v, Encounter& out);

ConditionSummary conditionToSummary(const Condition& c);
// {"type": type, "identifier": {"system": system, "value": value}}, as the messages name
// patients, practitioners and organizations.
void writeReference(base::json::Writer& w, std::string_view type, std::string_view system, std::string_view value);
std::vector<ConditionSummary> mockConditions();
std::vector<Encounter> mockEncounters(const std::string& patientID);

// A list of records as a JSON array ("[]" when empty).
template <typename T>
std::string ListJSON(const std::vector<T>& rows) {
  base::json::Writer w;
  w.BeginArray();
  for (const auto& r : rows) r.Write(w);
  w.EndArray();
  return w.Take();
}

}  // namespace cezih
