/*
 * Builds the FHIR Immunization that is posted to the registry, turns search results back into
 * summary rows, and serves fixed rows when the client runs in mock mode. CreateImmunization checks
 * an optional date, marshals immunizationResource and posts it through createFHIR.
 * ListImmunizations searches by patient and maps each Immunization entry through
 * immunizationToSummary. Both methods return early in mock mode without sending any request. The
 * result and summary records serialise themselves through a JSON writer that leaves out empty
 * optional fields.
 */
#include "cezih/immunization.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "cezih/client.h"

namespace cezih {

namespace json = base::json;
using J = nlohmann::json;

namespace {

// Shared by create, which posts to the bare path, and list, which adds a patient query.
constexpr const char* kImmunizationPath = "/immunization-registry/api/v1/Immunization";
constexpr const char* kVaccineSystem = "urn:oid:2.16.840.1.113883.4.155.42";

}  // namespace

void ImmunizationResult::Write(json::Writer& w) const {
  w.BeginObject().Field("immunization_id", ImmunizationID).Field("status", Status);
  if (!Message.empty()) w.Field("message", Message);
  w.EndObject();
}

std::string ImmunizationResult::JSON() const { return json::WriteJSON(*this); }

void ImmunizationSummary::Write(json::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("vaccine_name", VaccineName);
  if (!VaccineCode.empty()) w.Field("vaccine_code", VaccineCode);
  w.Field("occurrence_date", OccurrenceDate).Field("dose_number", DoseNumber);
  // A series count of 0 is left out, while dose_number above is written even when it is 0.
  if (SeriesDoses != 0) w.Field("series_doses", SeriesDoses);
  if (!LotNumber.empty()) w.Field("lot_number", LotNumber);
  if (!Manufacturer.empty()) w.Field("manufacturer", Manufacturer);
  w.Field("status", Status).EndObject();
}

std::string ImmunizationSummary::JSON() const { return json::WriteJSON(*this); }

J immunizationResource(const ImmunizationInput& in, const base::Timestamp& now) {
  // A missing date falls back to `now` in its own zone. For example, now at 12:00 UTC with a -3h
  // offset is written as 09:00-03:00.
  const base::Timestamp when = in.OccurrenceDate.value_or(now);
  // Every key except note is always present. Empty texts are sent as empty strings and doses of 0
  // are sent as 0.
  J imm = {
      {"resourceType", "Immunization"},
      {"status", "completed"},
      {"vaccineCode",
       {{"coding", J::array({{{"system", kVaccineSystem}, {"code", in.VaccineCode}, {"display", in.VaccineName}}})},
        {"text", in.VaccineName}}},
      {"patient", {{"reference", "Patient/" + in.PatientID}}},
      {"occurrenceDateTime", when.DateTime()},
      {"performer", J::array({{{"actor", {{"reference", "Practitioner/" + in.PractitionerID}}}}})},
      {"manufacturer", {{"display", in.Manufacturer}}},
      {"lotNumber", in.LotNumber},
      {"site", {{"text", in.Site}}},
      {"route", {{"text", in.Route}}},
      {"protocolApplied", J::array({{{"doseNumberPositiveInt", in.DoseNumber}, {"seriesDosesPositiveInt", in.SeriesDoses}}})},
  };
  if (!in.Note.empty()) imm["note"] = J::array({{{"text", in.Note}}});
  return imm;
}

// Reads only id, vaccineCode.text, occurrenceDateTime, lotNumber and status. Dose, series, code
// and manufacturer keep their defaults, so dose_number is 0 in every row. A member of the wrong
// type yields an empty text, as the list test shows for a numeric id.
ImmunizationSummary immunizationToSummary(const J& resource) {
  ImmunizationSummary row;
  row.ID = textOf(resource, "id");
  // find is called only on an object. A vaccineCode that is itself a string leaves the name empty.
  if (resource.is_object()) {
    if (auto code = resource.find("vaccineCode"); code != resource.end()) row.VaccineName = textOf(*code, "text");
  }
  row.OccurrenceDate = textOf(resource, "occurrenceDateTime");
  row.LotNumber = textOf(resource, "lotNumber");
  // Used when status is absent or not a string. For example, a numeric 7 still gives completed.
  row.Status = "completed";
  if (resource.is_object()) {
    if (auto status = resource.find("status"); status != resource.end() && status->is_string()) {
      row.Status = status->get<std::string>();
    }
  }
  return row;
}

std::vector<ImmunizationSummary> mockImmunizations(const base::Timestamp& now) {
  // Subtracts whole 24-hour days. For example, 180 days before 2026-12-31T08:00Z is
  // 2026-07-04T08:00Z.
  auto daysAgo = [&](int days) { return now.Add(-std::chrono::hours(24) * days).DateTime(); };
  return {
      {.ID = "mock-imm-1", .VaccineName = "HPV Gardasil 9", .VaccineCode = "HPV-9", .OccurrenceDate = daysAgo(180),
       .DoseNumber = 1, .SeriesDoses = 3, .LotNumber = "ABC123", .Manufacturer = "MSD", .Status = "completed"},
      {.ID = "mock-imm-2", .VaccineName = "HPV Gardasil 9", .VaccineCode = "", .OccurrenceDate = daysAgo(120),
       .DoseNumber = 2, .SeriesDoses = 3, .LotNumber = "", .Manufacturer = "MSD", .Status = "completed"},
      {.ID = "mock-imm-3", .VaccineName = "Tetanus + difterija (TD)", .VaccineCode = "", .OccurrenceDate = daysAgo(1095),
       .DoseNumber = 1, .SeriesDoses = 0, .LotNumber = "", .Manufacturer = "", .Status = "completed"},
  };
}

base::Result<ImmunizationResult> Client::CreateImmunization(const base::Context& ctx, const ImmunizationInput& in) {
  // Mock mode skips the date check and the network. The ID comes from the current Unix second, so
  // two calls within one second get the same ID.
  if (Mock) {
    return ImmunizationResult{
        .ImmunizationID = fmt::format("mock-imm-{}", base::Timestamp::Now().Unix()),
        .Status = "completed",
        .Message = fmt::format("Mock cjepivo registrirano: {} (doza {})", in.VaccineName, in.DoseNumber)};
  }
  // Only a supplied date is checked, and a failure returns before any request is made.
  if (in.OccurrenceDate) {
    if (auto r = checkYears(*in.OccurrenceDate, "occurrence_date"); !r) return base::Fail(r.error());
  }
  auto created = createFHIR(ctx, Gateway() + kImmunizationPath,
                            json::Marshal(immunizationResource(in, base::Timestamp::Now())), "Immunization");
  if (!created) return base::Fail(created.error());
  // The registry's answer is a recorded vaccination, whatever postFHIR calls it.
  return ImmunizationResult{.ImmunizationID = created->ResourceID, .Status = "completed", .Message = created->Message};
}

base::Result<std::vector<ImmunizationSummary>> Client::ListImmunizations(const base::Context& ctx,
                                                                         const std::string& patientID) {
  // Mock mode ignores patientID and returns the same three rows for any patient.
  if (Mock) return mockImmunizations(base::Timestamp::Now());
  // The patient ID is query-escaped, so "p 1/2" becomes p+1%2F2.
  return searchFHIR<ImmunizationSummary>(
      ctx, Gateway() + kImmunizationPath + "?patient=" + base::QueryEscape(patientID),
      [](nlohmann::json&& resource) -> std::optional<ImmunizationSummary> {
        // An OperationOutcome that a server adds to the results is no vaccination.
        if (textOf(resource, "resourceType") != "Immunization") return std::nullopt;
        return immunizationToSummary(resource);
      });
}

}  // namespace cezih
