// The clinical record jobs: e-prescriptions, e-referrals and immunizations.
#include "cezih/client.h"
#include "jobs/handler.h"
#include "jobs/params.h"

namespace jobs {

using base::json::Value;

namespace {

// Turns a text into a failed job result.
Result fail(std::string text) { return base::Fail(base::Error(std::move(text))); }

// A client failure passes through unchanged. A written record becomes the job's answer as its
// JSON.
template <typename Rec>
Result written(const base::Result<Rec>& rec) {
  if (!rec) return base::Fail(rec.error());
  return JobResult(rec->JSON());
}

// A listing failure passes through unchanged; otherwise the rows become list entries through
// ListOf.
template <typename Row>
base::Result<ListEntries> listed(const base::Result<std::vector<Row>>& rows) {
  if (!rows) return base::Fail(rows.error());
  return ListOf(*rows);
}

}  // namespace

// These are the shared checks of every record-create job, in order: a CEZIH client, a valid signer
// choice, then the patient and practitioner parameters. The first failure is returned as it is.
base::Result<> Handler::recordWriteChecks(const Value& params) const {
  if (!Cezih) return base::Fail(ErrNoClient());
  // Only the choice is checked: these records are posted unsigned.
  if (auto signer = selectSigner(base::Context::Background(), params); !signer) return base::Fail(signer.error());
  return RequirePatientAndPractitioner(params);
}

// The common checks come before medication_name, so a missing client or a bad signer choice is
// reported first. quantity and refills are read as numbers, and allow_generic as a flag.
Result Handler::receptCreate(const base::Context& ctx, const Value& params) const {
  if (auto r = recordWriteChecks(params); !r) return base::Fail(r.error());
  if (!RequiredParam(params, "medication_name")) return fail("medication_name obavezan");
  cezih::PrescriptionInput in{
      .PatientID = TextParam(params, "patient_id"),
      .PractitionerID = TextParam(params, "practitioner_id"),
      .EncounterID = TextParam(params, "encounter_id"),
      .MedicationName = TextParam(params, "medication_name"),
      .MedicationCode = TextParam(params, "medication_code"),
      .HZZOCode = TextParam(params, "hzzo_code"),
      .Dosage = TextParam(params, "dosage"),
      .Duration = TextParam(params, "duration"),
      .Quantity = NumberParam(params, "quantity"),
      .Refills = NumberParam(params, "refills"),
      .DiagnosisCode = TextParam(params, "diagnosis_code"),
      .DiagnosisText = TextParam(params, "diagnosis_text"),
      .Note = TextParam(params, "note"),
      .AllowGeneric = FlagParam(params, "allow_generic"),
      .AuthoredOn = RFC3339ParamOrNow(params, "authored_on"),
  };
  // A failed post is the job's failure. A written prescription becomes the answer.
  return written(Cezih->CreatePrescription(ctx, in));
}

// The checks run in the same order as in receptCreate, with service_text as the required field.
Result Handler::uputnicaCreate(const base::Context& ctx, const Value& params) const {
  if (auto r = recordWriteChecks(params); !r) return base::Fail(r.error());
  if (!RequiredParam(params, "service_text")) return fail("service_text obavezan");
  cezih::ReferralInput in{
      .PatientID = TextParam(params, "patient_id"),
      .PractitionerID = TextParam(params, "practitioner_id"),
      .EncounterID = TextParam(params, "encounter_id"),
      .ServiceType = TextParam(params, "service_type"),
      .ServiceCode = TextParam(params, "service_code"),
      .ServiceText = TextParam(params, "service_text"),
      .TargetSpecialty = TextParam(params, "target_specialty"),
      .TargetOrgID = TextParam(params, "target_org_id"),
      .DiagnosisCode = TextParam(params, "diagnosis_code"),
      .DiagnosisText = TextParam(params, "diagnosis_text"),
      .Note = TextParam(params, "note"),
      .Priority = TextParam(params, "priority"),
      .AuthoredOn = RFC3339ParamOrNow(params, "authored_on"),
  };
  return written(Cezih->CreateReferral(ctx, in));
}

// The checks run in the same order, with vaccine_name required. dose_number and series_doses are
// read as numbers, and occurrence_date through DateParamOrNow.
Result Handler::cijepljenjeCreate(const base::Context& ctx, const Value& params) const {
  if (auto r = recordWriteChecks(params); !r) return base::Fail(r.error());
  if (!RequiredParam(params, "vaccine_name")) return fail("vaccine_name obavezan");
  cezih::ImmunizationInput in{
      .PatientID = TextParam(params, "patient_id"),
      .PractitionerID = TextParam(params, "practitioner_id"),
      .OrganizationID = TextParam(params, "organization_id"),
      .VaccineName = TextParam(params, "vaccine_name"),
      .VaccineCode = TextParam(params, "vaccine_code"),
      .LotNumber = TextParam(params, "lot_number"),
      .Manufacturer = TextParam(params, "manufacturer"),
      .DoseNumber = NumberParam(params, "dose_number"),
      .SeriesDoses = NumberParam(params, "series_doses"),
      .OccurrenceDate = DateParamOrNow(params, "occurrence_date"),
      .Site = TextParam(params, "site"),
      .Route = TextParam(params, "route"),
      .Note = TextParam(params, "note"),
  };
  return written(Cezih->CreateImmunization(ctx, in));
}

Result Handler::receptList(const base::Context& ctx, const Value& params) const {
  // patientList calls the lambda with a context and the patient id and is given "prescriptions" as
  // the name. The lambda captures this to reach Cezih.
  return patientList(ctx, params, "prescriptions", [this](const base::Context& c, const std::string& patient) {
    return listed(Cezih->ListPrescriptions(c, patient));
  });
}

Result Handler::uputnicaList(const base::Context& ctx, const Value& params) const {
  // Same as receptList, for referrals.
  return patientList(ctx, params, "referrals", [this](const base::Context& c, const std::string& patient) {
    return listed(Cezih->ListReferrals(c, patient));
  });
}

Result Handler::cijepljenjeList(const base::Context& ctx, const Value& params) const {
  // Same as receptList, for immunizations.
  return patientList(ctx, params, "immunizations", [this](const base::Context& c, const std::string& patient) {
    return listed(Cezih->ListImmunizations(c, patient));
  });
}

}  // namespace jobs
