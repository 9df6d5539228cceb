// Encounter, condition and foreign-patient jobs. The three writing jobs choose their
// signer and hand it to the CEZIH operation, which signs that job's message with it alone.
#include <chrono>

#include "base/timefmt.h"
#include "cezih/client.h"
#include "jobs/handler.h"
#include "jobs/params.h"

namespace jobs {

using base::json::Value;

namespace {

// The visit's start: the given time, else now.
base::timefmt::Zoned startTime(const Value& params) {
  // A missing start_time, or one that is not RFC 3339 (the tests use "2020-01-01"), gives no time
  // here, and the visit then starts at the current clock time in the local zone. A given time
  // keeps its own offset, so a start written with -01:00 is sent with -01:00.
  auto t = RFC3339Param(params, "start_time", kTakesNow);
  return t ? base::timefmt::InItsZone(*t) : base::timefmt::InLocalZone(std::chrono::system_clock::now());
}

// The visit's end: the given time, else none.
std::optional<base::timefmt::Zoned> endTime(const Value& params) {
  // Read the same way as start_time, but with no fallback: an absent or unreadable end_time leaves
  // the visit open, and the posted period then has no "end".
  auto t = RFC3339Param(params, "end_time", "posjet ostaje bez završetka");
  if (!t) return std::nullopt;
  return base::timefmt::InItsZone(*t);
}

// A list operation's rows as the patient-list answer carries them.
template <typename T>
base::Result<ListEntries> listEntries(const base::Result<std::vector<T>>& rows) {
  // The operation's error is passed on unchanged, so the job fails with the client's own text.
  if (!rows) return base::Fail(rows.error());
  // count is the number of rows. For example, one Encounter row gives count 1 beside the JSON
  // array that cezih::ListJSON builds.
  return ListEntries{.count = rows->size(), .json = cezih::ListJSON(*rows)};
}

}  // namespace

// Checks run in a fixed order: client present, then signer choice, then patient and practitioner,
// then the operation's own validation. A bad signing_method is therefore reported even when the
// IDs are also missing.
Result Handler::encounterCreate(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  auto signer = selectSigner(ctx, params);
  if (!signer) return base::Fail(signer.error());
  // A practitioner_id that is not a string (the tests pass 5) fails here just like a missing one.
  if (auto r = RequirePatientAndPractitioner(params); !r) return base::Fail(r.error());
  // The same patient text fills both PatientMBO and PatientID.
  const std::string patient = TextParam(params, "patient_id");
  cezih::EncounterRegistration in{
      .PatientMBO = patient,
      .PractitionerID = TextParam(params, "practitioner_id"),
      .OrganizationID = TextParam(params, "organization_id"),
      .Class = TextParam(params, "class"),
      .Type = TextParam(params, "type"),
      .Reason = TextParam(params, "reason"),
      .DiagnosisCode = TextParam(params, "diagnosis_code"),
      .DiagnosisText = TextParam(params, "diagnosis_text"),
      .StartTime = startTime(params),
      .EndTime = endTime(params),
      .Status = TextParam(params, "status"),
      .EventCode = TextParam(params, "event_code"),
      .EncounterID = TextParam(params, "encounter_id"),
      .PatientID = patient,
  };
  // The signer travels with this one call. This is what keeps jobs that run at once with different
  // signing_method values from signing with each other's choice.
  auto r = Cezih->RegisterEncounter(ctx, signer->get(), in);
  if (!r) return base::Fail(r.error());
  return JobResult(r->JSON());
}

// Unlike encounterCreate, no fields are required here. An empty request goes on to
// RegisterCondition, which reports the missing ones.
Result Handler::conditionCreate(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  auto signer = selectSigner(ctx, params);
  if (!signer) return base::Fail(signer.error());
  // code_display wins, and display is read only when code_display is absent or empty. For example,
  // code_display "" with display "Tifus" sends "Tifus".
  std::string display = TextParam(params, "code_display");
  if (display.empty()) display = TextParam(params, "display");
  cezih::ConditionRegistration in{
      .PatientMBO = TextParam(params, "patient_id"),
      .PractitionerID = TextParam(params, "practitioner_id"),
      .OrganizationID = TextParam(params, "organization_id"),
      .LocalID = TextParam(params, "local_id"),
      .Code = TextParam(params, "code"),
      .Display = std::move(display),
      .OnsetDate = TextParam(params, "onset_date"),
      .ClinicalStatus = TextParam(params, "clinical_status"),
      .VerificationStatus = TextParam(params, "verification_status"),
      .EventCode = TextParam(params, "event_code"),
      .GlobalID = TextParam(params, "global_id"),
  };
  auto r = Cezih->RegisterCondition(ctx, signer->get(), in);
  if (!r) return base::Fail(r.error());
  return JobResult(r->JSON());
}

// No required-field check here either: RegisterForeignPatient itself rejects a request that lacks
// the practitioner, passport number or family name.
Result Handler::pmirForeignPatient(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  auto signer = selectSigner(ctx, params);
  if (!signer) return base::Fail(signer.error());
  cezih::ForeignPatientRegistration in{
      .PractitionerID = TextParam(params, "practitioner_id"),
      .OrganizationID = TextParam(params, "organization_id"),
      .PassportNumber = TextParam(params, "passport_number"),
      .IDSystem = TextParam(params, "id_system"),
      .FamilyName = TextParam(params, "family_name"),
      .GivenName = TextParam(params, "given_name"),
      .Gender = TextParam(params, "gender"),
      .BirthDate = TextParam(params, "birth_date"),
      .CountryISO = TextParam(params, "country_iso"),
  };
  auto r = Cezih->RegisterForeignPatient(ctx, signer->get(), in);
  if (!r) return base::Fail(r.error());
  return JobResult(r->JSON());
}

// A search signs nothing, so no signer is chosen and a missing signer never blocks it.
Result Handler::pmirSearchForeignPatient(const base::Context& ctx, const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  const std::string system = TextParam(params, "id_system");
  std::string value;
  // The first non-empty value wins, in this order. Numbers read as empty, so
  // {"identifier":1,"id_value":2,"passport_number":3} fails, while
  // {"identifier":"","id_value":"V1","passport_number":"P1"} searches for V1.
  for (const char* key : {"identifier", "id_value", "passport_number"}) {
    if (value = TextParam(params, key); !value.empty()) break;
  }
  // Failing here means no request reaches CEZIH.
  if (value.empty()) return base::Fail(base::Error("identifier (passport_number / id_value) obavezan"));
  // id_system goes to the client as given, even when empty; the client turns it into the
  // identifier system used in the query.
  auto r = Cezih->SearchForeignPatient(ctx, system, value);
  if (!r) return base::Fail(r.error());
  return JobResult(r->JSON());
}

// patientList rejects a missing patient_id and places the rows under "encounters", next to count
// and patient_id. The lambda only supplies the rows.
Result Handler::encounterList(const base::Context& ctx, const Value& params) const {
  return patientList(ctx, params, "encounters", [this](const base::Context& c, const std::string& patient) {
    return listEntries(Cezih->ListEncounters(c, patient));
  });
}

// Same shape as encounterList, with the rows under "conditions".
Result Handler::conditionList(const base::Context& ctx, const Value& params) const {
  return patientList(ctx, params, "conditions", [this](const base::Context& c, const std::string& patient) {
    return listEntries(Cezih->ListConditions(c, patient));
  });
}

}  // namespace jobs
