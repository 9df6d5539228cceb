/*
 * Builds the FHIR MedicationRequest and ServiceRequest bodies that the client posts for
 * e-prescriptions and e-referrals, reads such records back from search bundles into summary rows,
 * and writes every record type through a json::Writer. A create call first checks the authoring
 * time, then turns the input into a resource with prescriptionResource or referralResource and
 * posts its JSON through createFHIR. A list call runs searchFHIR with a rowOf reader that keeps
 * only entries of the expected resource type and maps them through mrToSummary or srToSummary.
 * With Mock set, all four Client calls answer from local data and send no request.
 */
#include "cezih/prescription.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "cezih/client.h"
#include "cezih/systems.h"

namespace cezih {

namespace json = base::json;
using J = nlohmann::json;

namespace {

// The three request paths are appended to Gateway(). Prescriptions are created and searched at the
// same path, while referrals are posted to one path and searched at another.
constexpr const char* kPrescriptionPath = "/medication-request-services/api/v1/MedicationRequest";
constexpr const char* kReferralPath = "/sgp-referral-services/api/v1/$process-message";
constexpr const char* kReferralSearchPath = "/sgp-referral-services/api/v1/ServiceRequest";
// System strings written into codings. The tests compare whole bodies, so changing any of these
// changes the expected JSON.
constexpr const char* kATCSystem = "http://www.whocc.no/atc";
constexpr const char* kHZZOMedicationSystem = "urn:oid:2.16.840.1.113883.4.155.40";
constexpr const char* kCategorySystem = "http://terminology.hl7.org/CodeSystem/medicationrequest-category";
constexpr const char* kServiceSystem = "urn:oid:2.16.840.1.113883.4.155.50";

// One day as a fixed 24-hour duration. Validity ends and mock dates are whole multiples of it, so
// the clock time and offset of the start carry over, as the tests show.
constexpr auto kDay = std::chrono::hours(24);

// A generic object member that is left out when absent or without members.
void writeObject(json::Writer& w, std::string_view key, const J& obj) {
  // Only a null value or an object with no members is dropped; an empty array or a non-empty
  // object is written as is. prescriptionResource relies on this to omit dispenseRequest when it
  // got no quantity, refills or validity period.
  if (obj.is_null() || (obj.is_object() && obj.empty())) return;
  w.Field(key, obj);
}

J reasonCode(const std::string& code, const std::string& display) {
  // One coding in the kOIDSystemICD10 system with code and display; an empty display is still
  // written.
  return {{"coding", J::array({{{"system", kOIDSystemICD10}, {"code", code}, {"display", display}}})}};
}

// The text member of the first element of `list`.
std::string firstText(const std::vector<J>& list) { return list.empty() ? "" : textOf(list.front(), "text"); }

std::string withoutPrefix(std::string s, std::string_view prefix) {
  // Strips the prefix at most once and only at the start, so "Practitioner/900" becomes "900"
  // while "PractitionerRole/r1" comes back unchanged.
  if (s.starts_with(prefix)) s.erase(0, prefix.size());
  return s;
}

// Reads a search entry's resource as T and makes its row; none when it is not a
// `resourceType` or cannot be read as one.
template <typename T, typename Row>
auto rowOf(std::string_view resourceType, Row (*toRow)(const T&)) {
  // The lambda searchFHIR applies to each entry's resource. A resource that fails jsonRemarshal or
  // carries another resourceType yields nullopt, and the list test shows such entries are skipped
  // without failing the whole list.
  return [resourceType, toRow](nlohmann::json&& resource) -> std::optional<Row> {
    T rec;
    if (!jsonRemarshal(resource, rec) || rec.ResourceType != resourceType) return std::nullopt;
    return toRow(rec);
  };
}

// The end of a prescription's validity period.
base::Timestamp validityEnd(const base::Timestamp& authored) { return authored.Add(30 * kDay); }

// The dates a prescription carries: its authoring and, with a duration, its validity's end.
base::Result<> prescriptionDates(const PrescriptionInput& in, const base::Timestamp& authored) {
  // The authoring time is checked first and a failure stops here. The validity end is checked only
  // when a duration is given, because only then is it sent.
  if (auto r = checkYears(authored, "authored_on"); !r) return r;
  if (in.Duration.empty()) return {};
  // The end is authored plus 30 days, checked under the same field name with an added label.
  return checkYears(validityEnd(authored), "authored_on", "kraj valjanosti recepta");
}

}  // namespace

// Members are written in this fixed order. A nested nlohmann object comes out with its keys
// sorted, which is why the expected test strings list code before display before system.
void MedicationRequest::Write(json::Writer& w) const {
  w.BeginObject().Field("resourceType", ResourceType);
  // prescriptionResource sets no ID, so posted bodies carry none; rows read from searches have
  // one.
  if (!ID.empty()) w.Field("id", ID);
  // status, intent, subject, authoredOn and requester are written even when empty or null.
  w.Field("status", Status).Field("intent", Intent);
  writeList(w, "category", Category);
  writeObject(w, "medicationCodeableConcept", MedicationCodeable);
  w.Field("subject", Subject);
  writeObject(w, "encounter", Encounter);
  w.Field("authoredOn", AuthoredOn).Field("requester", Requester);
  writeList(w, "reasonCode", ReasonCode);
  writeList(w, "note", Note);
  writeList(w, "dosageInstruction", DosageInstruction);
  writeObject(w, "dispenseRequest", DispenseRequest);
  writeObject(w, "substitution", Substitution);
  w.EndObject();
}

// JSON() is just the Writer output of Write, so tests can compare it byte for byte.
std::string MedicationRequest::JSON() const { return json::WriteJSON(*this); }

base::Result<> fromJSON(const J& v, MedicationRequest& out) {
  if (auto r = json::RequireObject(v, "cezih.MedicationRequest"); !r) return r;
  // A null value that got past RequireObject yields success and leaves out unchanged.
  if (v.is_null()) return {};
  // Every read in this list runs before any result is checked, so on failure out may already hold
  // values read from later members. The list test shows a non-string status or a note list holding
  // a string makes a read fail, which drops that entry from a search.
  for (auto r : {json::ReadString(v, "resourceType", out.ResourceType), json::ReadString(v, "id", out.ID),
                 json::ReadString(v, "status", out.Status), json::ReadString(v, "intent", out.Intent),
                 readObjectList(v, "category", out.Category),
                 readObject(v, "medicationCodeableConcept", out.MedicationCodeable),
                 readObject(v, "subject", out.Subject), readObject(v, "encounter", out.Encounter),
                 json::ReadString(v, "authoredOn", out.AuthoredOn), readObject(v, "requester", out.Requester),
                 readObjectList(v, "reasonCode", out.ReasonCode), readObjectList(v, "note", out.Note),
                 readObjectList(v, "dosageInstruction", out.DosageInstruction),
                 readObject(v, "dispenseRequest", out.DispenseRequest),
                 readObject(v, "substitution", out.Substitution)}) {
    // Returns the first failure in list order; later failures are not reported.
    if (!r) return r;
  }
  return {};
}

// Same conventions as MedicationRequest::Write. priority and occurrenceDateTime are dropped only
// when empty, and code only when null or an empty object.
void ServiceRequest::Write(json::Writer& w) const {
  w.BeginObject().Field("resourceType", ResourceType);
  if (!ID.empty()) w.Field("id", ID);
  w.Field("status", Status).Field("intent", Intent);
  if (!Priority.empty()) w.Field("priority", Priority);
  writeObject(w, "code", Code);
  // subject, authoredOn and requester always appear, even when empty.
  w.Field("subject", Subject).Field("authoredOn", AuthoredOn).Field("requester", Requester);
  writeList(w, "performer", Performer);
  writeList(w, "reasonCode", ReasonCode);
  writeList(w, "note", Note);
  // referralResource leaves OccurrenceDateTime empty, so posted referrals omit it.
  if (!OccurrenceDateTime.empty()) w.Field("occurrenceDateTime", OccurrenceDateTime);
  w.EndObject();
}

std::string ServiceRequest::JSON() const { return json::WriteJSON(*this); }

base::Result<> fromJSON(const J& v, ServiceRequest& out) {
  if (auto r = json::RequireObject(v, "cezih.ServiceRequest"); !r) return r;
  if (v.is_null()) return {};
  // As for MedicationRequest, all reads run first and the first failure in list order is returned.
  // A performer given as an object instead of a list fails here, as the list test shows.
  for (auto r : {json::ReadString(v, "resourceType", out.ResourceType), json::ReadString(v, "id", out.ID),
                 json::ReadString(v, "status", out.Status), json::ReadString(v, "intent", out.Intent),
                 json::ReadString(v, "priority", out.Priority), readObject(v, "code", out.Code),
                 readObject(v, "subject", out.Subject), json::ReadString(v, "authoredOn", out.AuthoredOn),
                 readObject(v, "requester", out.Requester), readObjectList(v, "performer", out.Performer),
                 readObjectList(v, "reasonCode", out.ReasonCode), readObjectList(v, "note", out.Note),
                 json::ReadString(v, "occurrenceDateTime", out.OccurrenceDateTime)}) {
    if (!r) return r;
  }
  return {};
}

// prescription_id and status always appear, even when empty, as the create test with no Location
// header shows; the other three appear only when set.
void PrescriptionResult::Write(json::Writer& w) const {
  w.BeginObject().Field("prescription_id", PrescriptionID);
  if (!HZZOReceptID.empty()) w.Field("hzzo_recept_id", HZZOReceptID);
  w.Field("status", Status);
  // CreatePrescription fills ValidUntil only in Mock mode, so real results omit valid_until.
  if (!ValidUntil.empty()) w.Field("valid_until", ValidUntil);
  if (!Message.empty()) w.Field("message", Message);
  w.EndObject();
}

std::string PrescriptionResult::JSON() const { return json::WriteJSON(*this); }

// id, medication_name, status and authored_on are always written. mrToSummary never sets
// HZZOReceptID, so rows from a search omit hzzo_recept_id while mock rows carry it.
void PrescriptionSummary::Write(json::Writer& w) const {
  w.BeginObject().Field("id", ID);
  if (!HZZOReceptID.empty()) w.Field("hzzo_recept_id", HZZOReceptID);
  w.Field("medication_name", MedicationName);
  if (!Dosage.empty()) w.Field("dosage", Dosage);
  w.Field("status", Status).Field("authored_on", AuthoredOn);
  if (!PractitionerID.empty()) w.Field("practitioner_id", PractitionerID);
  if (!Note.empty()) w.Field("note", Note);
  w.EndObject();
}

std::string PrescriptionSummary::JSON() const { return json::WriteJSON(*this); }

// Mirrors PrescriptionResult. CreateReferral sets HZZOReferralID and ValidUntil only in Mock mode.
void ReferralResult::Write(json::Writer& w) const {
  w.BeginObject().Field("referral_id", ReferralID);
  if (!HZZOReferralID.empty()) w.Field("hzzo_referral_id", HZZOReferralID);
  w.Field("status", Status);
  if (!ValidUntil.empty()) w.Field("valid_until", ValidUntil);
  if (!Message.empty()) w.Field("message", Message);
  w.EndObject();
}

std::string ReferralResult::JSON() const { return json::WriteJSON(*this); }

// service_type, priority, status and authored_on are always written, so a referral read with no
// priority shows "priority":"".
void ReferralSummary::Write(json::Writer& w) const {
  w.BeginObject().Field("id", ID);
  if (!HZZOReferralID.empty()) w.Field("hzzo_referral_id", HZZOReferralID);
  w.Field("service_type", ServiceType);
  if (!TargetSpecialty.empty()) w.Field("target_specialty", TargetSpecialty);
  w.Field("priority", Priority).Field("status", Status).Field("authored_on", AuthoredOn);
  if (!Note.empty()) w.Field("note", Note);
  w.EndObject();
}

std::string ReferralSummary::JSON() const { return json::WriteJSON(*this); }

// The authoring time is in.AuthoredOn when set, else now. It feeds both authoredOn and the
// validity period, so the two always agree.
MedicationRequest prescriptionResource(const PrescriptionInput& in, const base::Timestamp& now) {
  const base::Timestamp authored = in.AuthoredOn.value_or(now);
  // Up to two codings, ATC first then HZZO, both with the medication name as display. With neither
  // code the list stays empty, but medicationCodeableConcept is still written because its text
  // member makes it non-empty.
  J codings = J::array();
  if (!in.MedicationCode.empty()) {
    codings.push_back({{"system", kATCSystem}, {"code", in.MedicationCode}, {"display", in.MedicationName}});
  }
  if (!in.HZZOCode.empty()) {
    codings.push_back({{"system", kHZZOMedicationSystem}, {"code", in.HZZOCode}, {"display", in.MedicationName}});
  }
  // Category and substitution are always set, so they appear even in the sparsest body;
  // substitution carries AllowGeneric, false by default.
  MedicationRequest mr{
      .ResourceType = "MedicationRequest",
      .Status = "active",
      .Intent = "order",
      .Category = {{{"coding", J::array({{{"system", kCategorySystem}, {"code", "outpatient"}, {"display", "Outpatient"}}})}}},
      .MedicationCodeable = {{"coding", codings}, {"text", in.MedicationName}},
      .Subject = {{"reference", "Patient/" + in.PatientID}},
      .AuthoredOn = authored.DateTime(),
      .Requester = {{"reference", "Practitioner/" + in.PractitionerID}},
      .DispenseRequest = J::object(),
      .Substitution = {{"allowedBoolean", in.AllowGeneric}},
  };
  // Encounter stays null without an id and is then left out.
  if (!in.EncounterID.empty()) mr.Encounter = {{"reference", "Encounter/" + in.EncounterID}};
  // Only a diagnosis code adds a reason; DiagnosisText without a code is not sent.
  if (!in.DiagnosisCode.empty()) mr.ReasonCode.push_back(reasonCode(in.DiagnosisCode, in.DiagnosisText));
  if (!in.Note.empty()) mr.Note.push_back({{"text", in.Note}});
  if (!in.Dosage.empty()) mr.DosageInstruction.push_back({{"text", in.Dosage}});
  // DispenseRequest started as an empty object so members can be added by key here. Quantity and
  // refills count only when positive, so zero or negative values (the tests use -1 and -2) add
  // nothing, and the unit is fixed.
  if (in.Quantity > 0) mr.DispenseRequest["quantity"] = {{"value", in.Quantity}, {"unit", "kutija"}};
  if (in.Refills > 0) mr.DispenseRequest["numberOfRepeatsAllowed"] = in.Refills;
  // Duration's content is not parsed: any non-empty value gives a period from the authoring time
  // to 30 days later. For example, 23:00 UTC on day 20 of a 28-day month ends at 23:00 UTC on day
  // 22 of the next month.
  if (!in.Duration.empty()) {
    mr.DispenseRequest["validityPeriod"] = {{"start", authored.DateTime()}, {"end", validityEnd(authored).DateTime()}};
  }
  return mr;
}

// Authoring time as in prescriptionResource. Code always holds a coding list (one entry with
// ServiceCode, else empty) and ServiceText, so it is always written.
ServiceRequest referralResource(const ReferralInput& in, const base::Timestamp& now) {
  const base::Timestamp authored = in.AuthoredOn.value_or(now);
  J codings = J::array();
  if (!in.ServiceCode.empty()) {
    codings.push_back({{"system", kServiceSystem}, {"code", in.ServiceCode}, {"display", in.ServiceText}});
  }
  ServiceRequest sr{
      .ResourceType = "ServiceRequest",
      .Status = "active",
      .Intent = "order",
      .Priority = in.Priority.empty() ? "routine" : in.Priority,
      .Code = {{"coding", codings}, {"text", in.ServiceText}},
      .Subject = {{"reference", "Patient/" + in.PatientID}},
      .AuthoredOn = authored.DateTime(),
      .Requester = {{"reference", "Practitioner/" + in.PractitionerID}},
  };
  // An organization is the more precise target: a specialty names one only when none is given.
  if (!in.TargetOrgID.empty()) {
    sr.Performer.push_back({{"reference", "Organization/" + in.TargetOrgID}});
  } else if (!in.TargetSpecialty.empty()) {
    // The specialty goes out both as display and as the identifier's value under
    // kOIDSystemSpecialty; srToSummary reads back only the display.
    sr.Performer.push_back(
        {{"display", in.TargetSpecialty}, {"identifier", {{"system", kOIDSystemSpecialty}, {"value", in.TargetSpecialty}}}});
  }
  // Only a code adds a reason, with DiagnosisText as its display.
  if (!in.DiagnosisCode.empty()) sr.ReasonCode.push_back(reasonCode(in.DiagnosisCode, in.DiagnosisText));
  if (!in.Note.empty()) sr.Note.push_back({{"text", in.Note}});
  return sr;
}

// Flattens a MedicationRequest read from a search into a row. Members read with textOf come out
// empty when missing or not strings, as the list test shows for a numeric dosage text or requester
// reference.
PrescriptionSummary mrToSummary(const MedicationRequest& mr) {
  PrescriptionSummary row{.ID = mr.ID, .Status = mr.Status, .AuthoredOn = mr.AuthoredOn};
  // The concept's own text wins, also an empty one; else the first coding's display.
  if (const J& med = mr.MedicationCodeable; med.is_object()) {
    // A text that is present but not a string counts as absent and falls through to the coding
    // list. A concept that is not an object leaves the name empty.
    if (auto text = med.find("text"); text != med.end() && text->is_string()) {
      row.MedicationName = text->get<std::string>();
    } else if (auto coding = med.find("coding"); coding != med.end() && coding->is_array() && !coding->empty()) {
      // Only the first coding is consulted, even when it has no display.
      row.MedicationName = textOf(coding->front(), "display");
    }
  }
  // Only the first dosage and note texts are kept; later ones, like the second note in the list
  // test, are dropped.
  row.Dosage = firstText(mr.DosageInstruction);
  row.Note = firstText(mr.Note);
  // A reference of another kind keeps its whole value, e.g. "PractitionerRole/r1". A missing or
  // non-string reference gives an empty id, which Write then omits.
  row.PractitionerID = withoutPrefix(textOf(mr.Requester, "reference"), "Practitioner/");
  return row;
}

// TargetSpecialty is the first performer's display only, so a performer given as an organization
// reference yields an empty specialty. ServiceType is Code's text, empty when that is not a
// string.
ReferralSummary srToSummary(const ServiceRequest& sr) {
  return ReferralSummary{
      .ID = sr.ID,
      .ServiceType = textOf(sr.Code, "text"),
      .TargetSpecialty = sr.Performer.empty() ? "" : textOf(sr.Performer.front(), "display"),
      .Priority = sr.Priority,
      .Status = sr.Status,
      .AuthoredOn = sr.AuthoredOn,
      .Note = firstText(sr.Note),
  };
}

// Fixed rows dated back in whole days from now, so the clock time and offset of now carry over.
// For example, now at 10:00 UTC shown at +02:00 gives a row 30 days back at 12:00+02:00.
std::vector<PrescriptionSummary> mockPrescriptions(const base::Timestamp& now) {
  auto daysAgo = [&](int days) { return now.Add(-kDay * days).DateTime(); };
  return {
      {.ID = "mock-rx-1", .HZZOReceptID = "HR-RX-2026-001", .MedicationName = "Folna kiselina 5 mg",
       .Dosage = "1 tableta dnevno ujutro", .Status = "active", .AuthoredOn = daysAgo(30), .PractitionerID = "900000001",
       .Note = "Za pripremu trudnoće, 90 dana"},
      {.ID = "mock-rx-2", .HZZOReceptID = "HR-RX-2026-002", .MedicationName = "Doxiciklin 100 mg",
       .Dosage = "1 kapsula 2× dnevno, 7 dana", .Status = "completed", .AuthoredOn = daysAgo(90),
       .PractitionerID = "900000001", .Note = "Nepecificirana cervicitis"},
  };
}

// Same scheme as mockPrescriptions, 15 and 180 days back.
std::vector<ReferralSummary> mockReferrals(const base::Timestamp& now) {
  auto daysAgo = [&](int days) { return now.Add(-kDay * days).DateTime(); };
  return {
      {.ID = "mock-ref-1", .HZZOReferralID = "HR-UP-2026-001", .ServiceType = "Genetski test (NIPT)",
       .TargetSpecialty = "Odjel za genetiku", .Priority = "routine", .Status = "active", .AuthoredOn = daysAgo(15),
       .Note = "Trudnoća 12. tjedan, NIPT screening trisomija"},
      {.ID = "mock-ref-2", .HZZOReferralID = "HR-UP-2026-002", .ServiceType = "MR zdjelice",
       .TargetSpecialty = "Odjel za radiologiju", .Priority = "routine", .Status = "completed", .AuthoredOn = daysAgo(180),
       .Note = "Sumnja na endometriozu"},
  };
}

// In Mock mode this returns at once without contacting any server. Both ids end in the current
// Unix seconds, and valid_until is the date 30 days from now.
base::Result<PrescriptionResult> Client::CreatePrescription(const base::Context& ctx, const PrescriptionInput& in) {
  if (Mock) {
    auto now = base::Timestamp::Now().Unix();
    return PrescriptionResult{
        .PrescriptionID = fmt::format("mock-rx-{}", now),
        .HZZOReceptID = fmt::format("HR-RX-2026-{}", now),
        .Status = "active",
        .ValidUntil = base::Timestamp::Now().Add(30 * kDay).Date(),
        .Message = fmt::format("Mock e-Recept kreiran za {} ({})", in.MedicationName, in.Dosage)};
  }
  // now is taken once and used both for the check and for the resource, so the checked authoring
  // time and validity end are exactly the ones posted.
  const auto now = base::Timestamp::Now();
  // A failed date check returns before anything is posted.
  if (auto r = prescriptionDates(in, in.AuthoredOn.value_or(now)); !r) return base::Fail(r.error());
  // createFHIR gets the full URL, the body and the expected resource type, and its answer supplies
  // id, status and message.
  auto created = createFHIR(ctx, Gateway() + kPrescriptionPath, prescriptionResource(in, now).JSON(), "MedicationRequest");
  if (!created) return base::Fail(created.error());
  // Nothing else is taken from the answer, so a real result writes only prescription_id, status
  // and message.
  return PrescriptionResult{.PrescriptionID = created->ResourceID, .Status = created->Status, .Message = created->Message};
}

base::Result<std::vector<PrescriptionSummary>> Client::ListPrescriptions(const base::Context& ctx,
                                                                         const std::string& patientID) {
  // The mock rows do not depend on patientID.
  if (Mock) return mockPrescriptions(base::Timestamp::Now());
  // patientID is query-escaped, so "p/1 x&y" goes out as patient=p%2F1+x%26y. rowOf drops entries
  // of other types and entries that cannot be read.
  return searchFHIR<PrescriptionSummary>(ctx, Gateway() + kPrescriptionPath + "?patient=" + base::QueryEscape(patientID),
                                         rowOf<MedicationRequest>("MedicationRequest", &mrToSummary));
}

// Mock answer as for prescriptions, but valid_until is 60 days out and the message names
// ServiceText and TargetSpecialty.
base::Result<ReferralResult> Client::CreateReferral(const base::Context& ctx, const ReferralInput& in) {
  if (Mock) {
    auto now = base::Timestamp::Now().Unix();
    return ReferralResult{
        .ReferralID = fmt::format("mock-ref-{}", now),
        .HZZOReferralID = fmt::format("HR-UP-2026-{}", now),
        .Status = "active",
        .ValidUntil = base::Timestamp::Now().Add(60 * kDay).Date(),
        .Message = fmt::format("Mock e-Uputnica kreirana za {} ({})", in.ServiceText, in.TargetSpecialty)};
  }
  const auto now = base::Timestamp::Now();
  // Only the authoring time is checked, since a referral carries no validity period.
  if (auto r = checkYears(in.AuthoredOn.value_or(now), "authored_on"); !r) return base::Fail(r.error());
  // Referrals are posted to the message path, not to the ServiceRequest path that ListReferrals
  // searches.
  auto created = createFHIR(ctx, Gateway() + kReferralPath, referralResource(in, now).JSON(), "ServiceRequest");
  if (!created) return base::Fail(created.error());
  // As for prescriptions, only id, status and message come from the answer.
  return ReferralResult{.ReferralID = created->ResourceID, .Status = created->Status, .Message = created->Message};
}

base::Result<std::vector<ReferralSummary>> Client::ListReferrals(const base::Context& ctx, const std::string& patientID) {
  if (Mock) return mockReferrals(base::Timestamp::Now());
  // Same escaping and skipping as ListPrescriptions, against the referral search path.
  return searchFHIR<ReferralSummary>(ctx, Gateway() + kReferralSearchPath + "?patient=" + base::QueryEscape(patientID),
                                     rowOf<ServiceRequest>("ServiceRequest", &srToSummary));
}

}  // namespace cezih
