// Records of e-prescriptions (MedicationRequest) and e-referrals (ServiceRequest): the inputs
// the jobs fill, the typed FHIR records that are both sent and read back from searches, and
// the results and summary rows the hub gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/timestamp.h"

namespace cezih {

struct PrescriptionInput {
  std::string PatientID{};
  std::string PractitionerID{};
  std::string EncounterID{};  // the encounter reference when not empty
  std::string MedicationName{};
  std::string MedicationCode{};  // ATC
  std::string HZZOCode{};
  std::string Dosage{};
  std::string Duration{};  // only its presence counts: a 30-day validity period
  std::int64_t Quantity = 0;
  std::int64_t Refills = 0;
  std::string DiagnosisCode{};  // ICD-10
  std::string DiagnosisText{};
  std::string Note{};
  bool AllowGeneric = false;
  std::optional<base::Timestamp> AuthoredOn{};  // none: the current time
};

struct ReferralInput {
  std::string PatientID{};
  std::string PractitionerID{};
  std::string EncounterID{};  // accepted, not sent
  std::string ServiceType{};  // accepted, not sent
  std::string ServiceCode{};
  std::string ServiceText{};
  std::string TargetSpecialty{};  // used when no target organization is given
  std::string TargetOrgID{};
  std::string DiagnosisCode{};
  std::string DiagnosisText{};
  std::string Note{};
  std::string Priority{};        // empty: "routine"
  std::optional<base::Timestamp> AuthoredOn{};  // none: the current time
};

// The FHIR MedicationRequest as sent and as read from a search. Generic objects and lists
// marked "omitted" are left out when absent or without members; texts marked so when empty.
struct MedicationRequest {
  std::string ResourceType{};
  std::string ID{};  // omitted
  std::string Status{};
  std::string Intent{};
  std::vector<nlohmann::json> Category{};  // omitted
  nlohmann::json MedicationCodeable{};     // "medicationCodeableConcept", omitted
  nlohmann::json Subject{};
  nlohmann::json Encounter{};  // omitted
  std::string AuthoredOn{};
  nlohmann::json Requester{};
  std::vector<nlohmann::json> ReasonCode{};         // omitted
  std::vector<nlohmann::json> Note{};               // omitted
  std::vector<nlohmann::json> DosageInstruction{};  // omitted
  nlohmann::json DispenseRequest{};                 // omitted
  nlohmann::json Substitution{};                    // omitted

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};
base::Result<> fromJSON(const nlohmann::json& v, MedicationRequest& out);

// The FHIR ServiceRequest of a referral, with the same conventions.
struct ServiceRequest {
  std::string ResourceType{};
  std::string ID{};  // omitted
  std::string Status{};
  std::string Intent{};
  std::string Priority{};  // omitted
  nlohmann::json Code{};   // omitted
  nlohmann::json Subject{};
  std::string AuthoredOn{};
  nlohmann::json Requester{};
  std::vector<nlohmann::json> Performer{};   // omitted
  std::vector<nlohmann::json> ReasonCode{};  // omitted
  std::vector<nlohmann::json> Note{};        // omitted
  std::string OccurrenceDateTime{};          // omitted

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};
base::Result<> fromJSON(const nlohmann::json& v, ServiceRequest& out);

struct PrescriptionResult {
  std::string PrescriptionID{};
  std::string HZZOReceptID{};  // omitted when empty; only mock answers fill it
  std::string Status{};
  std::string ValidUntil{};  // omitted when empty
  std::string Message{};     // omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct PrescriptionSummary {
  std::string ID{};
  std::string HZZOReceptID{};  // omitted when empty
  std::string MedicationName{};
  std::string Dosage{};  // omitted when empty
  std::string Status{};
  std::string AuthoredOn{};
  std::string PractitionerID{};  // omitted when empty
  std::string Note{};            // omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct ReferralResult {
  std::string ReferralID{};
  std::string HZZOReferralID{};  // omitted when empty; only mock answers fill it
  std::string Status{};
  std::string ValidUntil{};  // omitted when empty
  std::string Message{};     // omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

struct ReferralSummary {
  std::string ID{};
  std::string HZZOReferralID{};  // omitted when empty
  std::string ServiceType{};
  std::string TargetSpecialty{};  // omitted when empty
  std::string Priority{};
  std::string Status{};
  std::string AuthoredOn{};
  std::string Note{};  // omitted when empty

  void Write(base::json::Writer& w) const;
  std::string JSON() const;
};

// The resources the create operations post; no AuthoredOn: `now`.
MedicationRequest prescriptionResource(const PrescriptionInput& in, const base::Timestamp& now);
ServiceRequest referralResource(const ReferralInput& in, const base::Timestamp& now);
PrescriptionSummary mrToSummary(const MedicationRequest& mr);
ReferralSummary srToSummary(const ServiceRequest& sr);
// The two rows of each mock list, dated back from `now`.
std::vector<PrescriptionSummary> mockPrescriptions(const base::Timestamp& now);
std::vector<ReferralSummary> mockReferrals(const base::Timestamp& now);

}  // namespace cezih
