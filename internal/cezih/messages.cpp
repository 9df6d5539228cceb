/*
 * Builds, signs and sends CEZIH FHIR messages that register a Condition or an Encounter, and reads
 * a patient's conditions and encounters back. A register call checks Mock first, then the signer
 * and required IDs, and fills in defaults. It then writes a message Bundle holding a MessageHeader
 * and one resource through messageBundle, signs it with the practitioner's ID and posts it to a
 * $process-message endpoint. A non-200 status or a failure reported in the reply becomes an error;
 * otherwise replyIdentifier takes the new identifier from the reply. The list calls need the
 * service token and convert each returned entry through fromJSON.
 */
#include "cezih/messages.h"

#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "base/timestamp.h"
#include "cezih/client.h"
#include "cezih/systems.h"

namespace cezih {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kNoSigner = "signer nije postavljen — write operacije zahtijevaju karticu (real mode)";
// Shared by both register calls; for encounters the patient may also come from PatientID.
constexpr std::string_view kRequired = "PatientMBO, PractitionerID, OrganizationID obavezni";

// The Bundle around a message: its MessageHeader first, then the resource that
// `writeResource` writes; three fresh UUIDs.
template <typename F>
std::string messageBundle(std::string_view event, std::string_view organization, std::string_view practitioner,
                          F&& writeResource) {
  // Three separate UUIDs per call. The resource's fullUrl reuses resourceID, and so does the
  // header's focus, so the focus always points at the second entry.
  const std::string bundleID = base::NewUUID(), headerID = base::NewUUID(), resourceID = base::NewUUID();
  json::Writer w;
  w.BeginObject()
      .Field("resourceType", "Bundle")
      .Field("id", bundleID)
      .Field("type", "message")
      .Field("timestamp", base::timefmt::OffsetDateTime(base::timefmt::InLocalZone(std::chrono::system_clock::now())))
      .Key("entry").BeginArray();
  // The header entry always comes first; sender and author are identifier references, not literal
  // resource references.
  w.BeginObject().Field("fullUrl", "urn:uuid:" + headerID).Key("resource").BeginObject()
      .Field("resourceType", "MessageHeader")
      .Key("eventCoding").BeginObject().Field("system", kMessageTypes).Field("code", event).EndObject()
      .Key("sender");
  writeReference(w, "Organization", kSystemHZZO, organization);
  w.Key("author");
  writeReference(w, "Practitioner", kSystemHZJZ, practitioner);
  w.Key("source").BeginObject().Field("endpoint", "urn:oid:1.2.3.4.5.6").EndObject()
      .Key("focus").BeginArray().BeginObject().Field("reference", "urn:uuid:" + resourceID).EndObject().EndArray()
      .EndObject().EndObject();
  w.BeginObject().Field("fullUrl", "urn:uuid:" + resourceID).Key("resource");
  // writeResource must write exactly one complete object, or the closing calls below leave the
  // Bundle unbalanced.
  writeResource(w);
  w.EndObject();
  w.EndArray().EndObject();
  return w.Take();
}

// {"coding": [{"system": system, "code": code}]}
void writeCodeable(json::Writer& w, std::string_view system, std::string_view code) {
  // No display is written, unlike the mcsd codings.
  w.BeginObject().Key("coding").BeginArray().BeginObject().Field("system", system).Field("code", code).EndObject()
      .EndArray().EndObject();
}

// The identifier that CEZIH gave the resource: over the reply's entries of `resourceType`,
// the first identifier whose system ends with `suffix`; the last such entry wins. A reply
// that is not such a Bundle gives none.
std::string replyIdentifier(std::string_view body, std::string_view resourceType, std::string_view suffix) {
  // Each entry's first such identifier when it is of `resourceType`. The whole reply is read
  // before any identifier counts, as a typed read would.
  auto found = replyEntries<std::optional<std::string>>(
      body, [&](const nlohmann::json& e) -> std::optional<std::optional<std::string>> {
        // An entry is rejected with nullopt when its resource, resourceType or identifier list
        // cannot be read. A resource that is not an object gives no identifier rather than a
        // rejection.
        std::optional<std::string> id;
        nlohmann::json res;
        if (e.is_object() && !readObject(e, "resource", res)) return std::nullopt;
        if (!res.is_object()) return id;
        std::string type;
        std::vector<nlohmann::json> ids;
        if (!json::ReadString(res, "resourceType", type) || !readObjectList(res, "identifier", ids)) return std::nullopt;
        for (const auto& i : ids) {
          std::string system, value;
          // An identifier object missing a readable system or value rejects the whole entry.
          if (i.is_object() && (!json::ReadString(i, "system", system) || !json::ReadString(i, "value", value))) {
            return std::nullopt;
          }
          // Only the first match within an entry is kept. The loop still visits every identifier
          // so that each one is checked for well-formedness.
          if (!id && type == resourceType && system.ends_with(suffix)) id = std::move(value);
        }
        return id;
      });
  // An unreadable reply gives an empty identifier, not an error, so a successful result can carry
  // an empty ID.
  if (!found) return "";
  std::string out;
  // Later entries overwrite earlier ones: two Condition entries yielding A and then B give B.
  for (auto& id : *found) {
    if (id) out = std::move(*id);
  }
  return out;
}

// The first element of the list `key` of an object when it is an object, else null.
nlohmann::json firstOf(const nlohmann::json& obj, std::string_view key) {
  // From {"coding":[{"code":"x"}]} with key "coding" this returns {"code":"x"}. A missing key, a
  // non-array, an empty array or a non-object first element gives null.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array() || it->empty() || !it->front().is_object()) return nullptr;
  return it->front();
}

}  // namespace

void ConditionResult::Write(json::Writer& w) const {
  w.BeginObject().Field("global_id", GlobalID).Field("local_id", LocalID).Field("status", Status).EndObject();
}

std::string ConditionResult::JSON() const { return json::WriteJSON(*this); }

void EncounterResult::Write(json::Writer& w) const {
  w.BeginObject().Field("encounter_id", EncounterID).Field("status", Status);
  // message is omitted when empty; encounter_id and status are always written.
  if (!Message.empty()) w.Field("message", Message);
  w.EndObject();
}

std::string EncounterResult::JSON() const { return json::WriteJSON(*this); }

void ConditionSummary::Write(json::Writer& w) const {
  w.BeginObject().Field("id", ID).Field("code", Code).Field("display", Display).Field("clinical_status", ClinicalStatus);
  // The optional summary members are dropped when empty; id, code, display and clinical_status are
  // always present.
  if (!Severity.empty()) w.Field("severity", Severity);
  if (!OnsetDate.empty()) w.Field("onset_date", OnsetDate);
  if (!RecordedDate.empty()) w.Field("recorded_date", RecordedDate);
  if (!Note.empty()) w.Field("note", Note);
  w.EndObject();
}

void Encounter::Write(json::Writer& w) const {
  w.BeginObject().Field("resourceType", ResourceType);
  if (!ID.empty()) w.Field("id", ID);
  w.Field("status", Status).Key("class").Value(Class);
  writeList(w, "type", Type);
  w.Key("subject").Value(Subject);
  writeList(w, "participant", Participant);
  w.Key("period").Value(Period);
  writeList(w, "reasonCode", ReasonCode);
  writeList(w, "diagnosis", Diagnosis);
  // serviceProvider is written only when it is a non-empty object, so the mock encounters' null
  // provider is dropped. The other object members go to Value as they are.
  if (ServiceProvider.is_object() && !ServiceProvider.empty()) w.Key("serviceProvider").Value(ServiceProvider);
  w.EndObject();
}

base::Result<> fromJSON(const nlohmann::json& v, Condition& out) {
  if (auto r = json::RequireObject(v, "cezih.Condition"); !r) return r;
  // A null input succeeds and leaves out untouched.
  if (v.is_null()) return {};
  // Every read in the braced list runs before the loop checks any result. So out is filled as far
  // as the reads allow, and the first failure in list order is returned.
  for (auto r : {json::ReadString(v, "resourceType", out.ResourceType), json::ReadString(v, "id", out.ID),
                 readObject(v, "clinicalStatus", out.ClinicalStatus),
                 readObject(v, "verificationStatus", out.VerificationStatus), readObject(v, "severity", out.Severity),
                 readObject(v, "code", out.Code), readObject(v, "subject", out.Subject),
                 readObjectList(v, "category", out.Category), readObjectList(v, "note", out.Note),
                 json::ReadString(v, "onsetDateTime", out.OnsetDateTime),
                 json::ReadString(v, "recordedDate", out.RecordedDate)}) {
    if (!r) return r;
  }
  return {};
}

base::Result<> fromJSON(const nlohmann::json& v, Encounter& out) {
  if (auto r = json::RequireObject(v, "cezih.Encounter"); !r) return r;
  if (v.is_null()) return {};
  // Same pattern as for Condition: all reads run first, then the first failure in list order is
  // returned.
  for (auto r : {json::ReadString(v, "resourceType", out.ResourceType), json::ReadString(v, "id", out.ID),
                 json::ReadString(v, "status", out.Status), readObject(v, "class", out.Class),
                 readObjectList(v, "type", out.Type), readObject(v, "subject", out.Subject),
                 readObjectList(v, "participant", out.Participant), readObject(v, "period", out.Period),
                 readObjectList(v, "reasonCode", out.ReasonCode), readObjectList(v, "diagnosis", out.Diagnosis),
                 readObject(v, "serviceProvider", out.ServiceProvider)}) {
    if (!r) return r;
  }
  return {};
}

void writeReference(json::Writer& w, std::string_view type, std::string_view system, std::string_view value) {
  w.BeginObject().Field("type", type).Key("identifier").BeginObject().Field("system", system).Field("value", value)
      .EndObject().EndObject();
}

ConditionSummary conditionToSummary(const Condition& c) {
  ConditionSummary s;
  s.ID = c.ID;
  s.OnsetDate = c.OnsetDateTime;
  s.RecordedDate = c.RecordedDate;
  if (c.Code.is_object()) {
    // Code and display come from the first coding only; when there is no such coding, both are
    // read from a null value.
    nlohmann::json coding = firstOf(c.Code, "coding");
    s.Code = textOf(coding, "code");
    s.Display = textOf(coding, "display");
    // When the coding has no display, the code's text is used, so a coding-less code can still
    // show a display.
    if (s.Display.empty()) s.Display = textOf(c.Code, "text");
  }
  s.ClinicalStatus = textOf(firstOf(c.ClinicalStatus, "coding"), "code");
  s.Severity = textOf(firstOf(c.Severity, "coding"), "display");
  // Only the first note is summarised.
  if (!c.Note.empty()) s.Note = textOf(c.Note.front(), "text");
  return s;
}

std::vector<ConditionSummary> mockConditions() {
  // One reference time serves all records. A day is a 24-hour step, so 90 means now minus 2160
  // hours, formatted as a local date.
  auto daysAgo = [now = std::chrono::system_clock::now()](int days) {
    return base::timefmt::LocalDate(now - std::chrono::hours(24 * days));
  };
  return {
      {.ID = "mock-cond-1", .Code = "Z01.4", .Display = "Ginekološki pregled (rutinski)", .ClinicalStatus = "resolved",
       .Severity = "", .OnsetDate = "", .RecordedDate = daysAgo(90),
       .Note = "Uredan kontrolni pregled, bez patoloških nalaza"},
      {.ID = "mock-cond-2", .Code = "N94.3", .Display = "Premenstrualni sindrom", .ClinicalStatus = "active",
       .Severity = "blagi", .OnsetDate = daysAgo(365), .RecordedDate = daysAgo(365), .Note = ""},
      {.ID = "mock-cond-3", .Code = "Z31.0", .Display = "Ispitivanje plodnosti", .ClinicalStatus = "active",
       .Severity = "", .OnsetDate = "", .RecordedDate = daysAgo(30), .Note = "Pacijentica planira trudnoću"},
  };
}

std::vector<Encounter> mockEncounters(const std::string& patientID) {
  using J = nlohmann::json;
  const auto now = std::chrono::system_clock::now();
  // Each encounter starts the given number of days before now and ends the given number of minutes
  // later; 30 and 45 give half-hour and 45-minute visits.
  auto make = [&](std::string id, int daysAgo, int minutes, const char* reason, const char* diagnosis) {
    auto start = now - std::chrono::hours(24 * daysAgo);
    return Encounter{
        .ResourceType = "Encounter",
        .ID = std::move(id),
        .Status = "finished",
        .Class = J{{"code", "AMB"}, {"display", "Ambulatorni"}},
        .Type = {},
        .Subject = J{{"reference", "Patient/" + patientID}},
        .Participant = {},
        .Period = J{{"start", base::timefmt::LocalDateTime(start)},
                    {"end", base::timefmt::LocalDateTime(start + std::chrono::minutes(minutes))}},
        .ReasonCode = {J{{"text", reason}}},
        .Diagnosis = {J{{"condition", {{"display", diagnosis}}}}},
        .ServiceProvider = nullptr,
    };
  };
  return {make("mock-enc-1", 30, 30, "Kontrolni ginekološki pregled", "Z00.0 — Opći kontrolni pregled"),
          make("mock-enc-2", 90, 45, "PAPA test screening", "Z01.4 — Ginekološki pregled (rutinski)")};
}

base::Result<ConditionResult> Client::RegisterCondition(const base::Context& ctx, BundleSigner* signer,
                                                        ConditionRegistration& in) const {
  // The mock GlobalID is "mock-cond-" plus the current Unix seconds. The caller's LocalID is
  // echoed back even when empty.
  if (Mock) return ConditionResult{.GlobalID = fmt::format("mock-cond-{}", base::Timestamp::Now().Unix()), .LocalID = in.LocalID, .Status = "created"};
  if (!signer) return base::Fail(base::Error(std::string(kNoSigner)));
  if (in.PatientMBO.empty() || in.PractitionerID.empty() || in.OrganizationID.empty()) {
    return base::Fail(base::Error(std::string(kRequired)));
  }
  // in is written back, so a generated LocalID is visible to the caller as well as in the result.
  if (in.LocalID.empty()) in.LocalID = base::NewUUID();
  const std::string event = in.EventCode.empty() ? "2.1" : in.EventCode;
  // Only event 2.6 counts as an update. It adds the GlobalID identifier and clinicalStatus and
  // defaults verification to confirmed; every other event defaults to unconfirmed.
  const bool update = event == "2.6";
  const std::string clinical = in.ClinicalStatus.empty() ? "active" : in.ClinicalStatus;
  const std::string verification =
      !in.VerificationStatus.empty() ? in.VerificationStatus : update ? "confirmed" : "unconfirmed";
  // A missing onset defaults to today's local date.
  const std::string onset = in.OnsetDate.empty() ? base::timefmt::LocalDate(std::chrono::system_clock::now()) : in.OnsetDate;
  // This is checked after the defaults are applied but before anything is built or signed.
  if (update && in.GlobalID.empty()) return base::Fail(base::Error("GlobalID obavezan za update (event 2.6)"));

  std::string message = messageBundle(event, in.OrganizationID, in.PractitionerID, [&](json::Writer& w) {
    w.BeginObject().Field("resourceType", "Condition").Key("identifier").BeginArray();
    // On update the global identifier comes before the local one; otherwise only the local
    // identifier is sent.
    if (update) w.BeginObject().Field("system", kSystemCase).Field("value", in.GlobalID).EndObject();
    w.BeginObject().Field("system", kSystemLocalCase).Field("value", in.LocalID).EndObject().EndArray();
    if (update) {
      w.Key("clinicalStatus");
      writeCodeable(w, "http://terminology.hl7.org/CodeSystem/condition-clinical", clinical);
    }
    w.Key("verificationStatus");
    writeCodeable(w, "http://terminology.hl7.org/CodeSystem/condition-ver-status", verification);
    // The display is written both in the coding and as the code's text.
    w.Key("code").BeginObject().Key("coding").BeginArray().BeginObject()
        .Field("system", FHIRURL("/specifikacije/CodeSystem/icd10-hr")).Field("code", in.Code)
        .Field("display", in.Display).EndObject().EndArray().Field("text", in.Display).EndObject();
    w.Key("subject");
    writeReference(w, "Patient", kSystemMBO, in.PatientMBO);
    w.Field("onsetDateTime", onset).Key("asserter");
    writeReference(w, "Practitioner", kSystemHZJZ, in.PractitionerID);
    w.EndObject();
  });

  // The signature uses the practitioner ID; a signing failure stops the call before anything is
  // posted.
  auto signedMsg = signBundle(*signer, message, in.PractitionerID);
  if (!signedMsg) return base::Fail(signedMsg.error());
  auto resp = postSigned(ctx, Gateway() + "/health-issue-services/api/v1/$process-message", std::move(*signedMsg));
  if (!resp) return base::Fail(resp.error());
  // A 200 reply can still report a failure in its body, which is checked next and reported with
  // the same status.
  if (resp->StatusCode != 200) return base::Fail(HTTPError(resp->StatusCode, resp->Body));
  if (auto failure = writeReplyFailure(resp->Body)) return base::Fail(HTTPError(resp->StatusCode, *failure));
  return ConditionResult{.GlobalID = replyIdentifier(resp->Body, "Condition", "/identifikator-slucaja"),
                         .LocalID = in.LocalID,
                         .Status = "created"};
}

base::Result<EncounterResult> Client::RegisterEncounter(const base::Context& ctx, BundleSigner* signer,
                                                        const EncounterRegistration& in) const {
  if (Mock) {
    return EncounterResult{.EncounterID = fmt::format("mock-enc-{}", base::Timestamp::Now().Unix()), .Status = "created",
                           .Message = "Mock posjet registriran"};
  }
  if (!signer) return base::Fail(base::Error(std::string(kNoSigner)));
  // The patient MBO falls back to PatientID, so either field satisfies the required check.
  const std::string mbo = in.PatientMBO.empty() ? in.PatientID : in.PatientMBO;
  if (mbo.empty() || in.PractitionerID.empty() || in.OrganizationID.empty()) {
    return base::Fail(base::Error(std::string(kRequired)));
  }
  // Defaults: class "9", type "1", status "in-progress" and event "1.1".
  const std::string cls = in.Class.empty() ? "9" : in.Class;
  const std::string type = in.Type.empty() ? "1" : in.Type;
  const std::string status = in.Status.empty() ? "in-progress" : in.Status;
  const std::string event = in.EventCode.empty() ? "1.1" : in.EventCode;
  // Any event other than 1.1 needs EncounterID, which is then sent as the visit identifier.
  if (event != "1.1" && in.EncounterID.empty()) {
    return base::Fail(base::Error("EncounterID obavezan za update/close (event 1.2/1.3)"));
  }
  // Both times are checked by checkYears before the message is built; the end time is checked only
  // when given.
  if (auto r = checkYears(in.StartTime, "start_time"); !r) return base::Fail(r.error());
  if (in.EndTime) {
    if (auto r = checkYears(*in.EndTime, "end_time"); !r) return base::Fail(r.error());
  }

  std::string message = messageBundle(event, in.OrganizationID, in.PractitionerID, [&](json::Writer& w) {
    w.BeginObject().Field("resourceType", "Encounter");
    if (event != "1.1") {
      w.Key("identifier").BeginArray().BeginObject().Field("system", kSystemVisit).Field("value", in.EncounterID)
          .EndObject().EndArray();
    }
    // The cost-participation extension is fixed at code N and exemption code 55 for every
    // encounter, whatever the input.
    w.Key("extension").BeginArray().BeginObject()
        .Field("url", FHIRURL("/specifikacije/StructureDefinition/hr-troskovi-sudjelovanje"))
        .Key("extension").BeginArray()
        .BeginObject().Field("url", "oznaka").Key("valueCoding").BeginObject()
        .Field("system", FHIRURL("/specifikacije/CodeSystem/sudjelovanje-u-troskovima")).Field("code", "N")
        .EndObject().EndObject()
        .BeginObject().Field("url", "sifra-oslobodjenja").Key("valueCoding").BeginObject()
        .Field("system", FHIRURL("/specifikacije/CodeSystem/sifra-oslobodjenja-od-sudjelovanja-u-troskovima"))
        .Field("code", "55").EndObject().EndObject()
        .EndArray().EndObject().EndArray();
    // The display is "Hitni prijem" only for class "1"; any other class, including the default
    // "9", gets "Interna uputnica".
    w.Field("status", status)
        .Key("class").BeginObject().Field("system", FHIRURL("/specifikacije/CodeSystem/nacin-prijema"))
        .Field("code", cls).Field("display", cls == "1" ? "Hitni prijem" : "Interna uputnica").EndObject()
        .Key("type").BeginArray();
    writeCodeable(w, FHIRURL("/specifikacije/CodeSystem/vrsta-posjete"), type);
    w.EndArray().Key("subject");
    writeReference(w, "Patient", kSystemMBO, mbo);
    w.Key("participant").BeginArray().BeginObject().Key("individual");
    writeReference(w, "Practitioner", kSystemHZJZ, in.PractitionerID);
    w.EndObject().EndArray();
    w.Key("period").BeginObject().Field("start", base::timefmt::OffsetDateTime(in.StartTime));
    // end is written only when EndTime is set, so an open encounter has a start and no end.
    if (in.EndTime) w.Field("end", base::timefmt::OffsetDateTime(*in.EndTime));
    w.EndObject().Key("serviceProvider");
    writeReference(w, "Organization", kSystemHZZO, in.OrganizationID);
    w.EndObject();
  });

  auto signedMsg = signBundle(*signer, message, in.PractitionerID);
  if (!signedMsg) return base::Fail(signedMsg.error());
  // The length is taken before the move empties signedMsg, so error texts can still report the
  // signed size.
  const size_t signedLen = signedMsg->size();
  auto resp = postSigned(ctx, Gateway() + "/encounter-services/api/v1/$process-message", std::move(*signedMsg));
  if (!resp) return base::Fail(resp.error());
  if (resp->StatusCode != 200) {
    return base::Fail(HTTPError(resp->StatusCode, resp->Body, signedLen));
  }
  if (auto failure = writeReplyFailure(resp->Body)) {
    return base::Fail(HTTPError(resp->StatusCode, *failure, signedLen));
  }
  return EncounterResult{.EncounterID = replyIdentifier(resp->Body, "Encounter", "/identifikator-posjete"),
                         .Status = "created",
                         .Message = "Posjet registriran u CEZIH-u"};
}

base::Result<std::vector<ConditionSummary>> Client::ListConditions(const base::Context& ctx, const std::string& patientID) {
  if (Mock) return mockConditions();
  if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
  // Asks for the newest recorded conditions first, with _count=100, and the patient ID
  // query-escaped.
  return getFHIRBundle<ConditionSummary>(
      ctx,
      Gateway() + "/ihe-qedm-services/api/v1/Condition?patient=" + base::QueryEscape(patientID) +
          "&_sort=-recorded-date&_count=100",
      [](nlohmann::json&& resource) -> std::optional<ConditionSummary> {
        Condition c;
        // Entries that fail to convert, or that are not Conditions, are dropped rather than
        // failing the list.
        if (!jsonRemarshal(resource, c) || c.ResourceType != "Condition") return std::nullopt;
        return conditionToSummary(c);
      });
}

base::Result<std::vector<Encounter>> Client::ListEncounters(const base::Context& ctx, const std::string& patientID) {
  // The mock subject references the given patientID, so mock encounters follow the caller's
  // patient.
  if (Mock) return mockEncounters(patientID);
  if (auto t = ensureToken(ctx); !t) return base::Fail(base::Wrap(t.error(), "token"));
  return getFHIRBundle<Encounter>(
      ctx, Gateway() + "/ihe-qedm-services/api/v1/Encounter?patient=" + base::QueryEscape(patientID),
      [](nlohmann::json&& resource) -> std::optional<Encounter> {
        Encounter enc;
        // Entries that fail to convert, or that are not Encounters, are dropped from the list.
        if (!jsonRemarshal(resource, enc) || enc.ResourceType != "Encounter") return std::nullopt;
        return enc;
      });
}

}  // namespace cezih
