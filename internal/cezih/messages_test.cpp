// Condition and encounter messages against the CEZIH stand-in: what the message holds,
// what the reply yields, the lists, the mock answers, and card signatures that an
// independent JWS implementation verifies.
#include "cezih/messages.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "cezih/client.h"
#include "cezih/client_testing.h"
#include "cezih/systems.h"
#include "pkcs/testing/fixture.h"
#include "signing/signing.h"

namespace {

using nlohmann::json;
using cezihtest::EchoSigner;
using cezihtest::Env;
using base::timefmt::Zoned;

// Every request is matched on its full path, which is the test gateway prefix followed by a
// service path; kSpec is the prefix that the expected code systems and structure definitions are
// built from.
const std::string kGW = cezihtest::kGateway;
const std::string kConditionPath = kGW + "/health-issue-services/api/v1/$process-message";
const std::string kEncounterPath = kGW + "/encounter-services/api/v1/$process-message";
const std::string kSpec = "http://fhir.cezih.hr/specifikacije/";

// Each call builds a separate client. Lists depends on this: it makes a fresh client so that a
// token failure scripted later is actually requested. With mock set, the Register and List calls
// answer without any request, as MockAnswers checks.
std::shared_ptr<cezih::Client> client(bool mock = false) {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, mock);
}

// An RFC 3339 time as the messages carry it: the instant and the offset it was written in.
std::optional<Zoned> zoned(std::string_view text) {
  // A string that does not parse gives nullopt. Callers that dereference the result assume their
  // literal is readable.
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  // The offset the text was written in is kept with the instant. For example,
  // "2026-03-01T08:00:00Z" later comes out as "+00:00", not converted to local time.
  return base::timefmt::InItsZone(*t);
}

// A scripted answer is an array of {status, body} replies. The default body "{}" has no entries,
// so register results come back with empty ids.
json ok200(std::string body = "{}") { return json::array({{{"status", 200}, {"body", std::move(body)}}}); }

// The expected form of a reference by identifier, matching what writeReference produces.
json ref(const std::string& type, const std::string& system, const std::string& value) {
  return {{"type", type}, {"identifier", {{"system", system}, {"value", value}}}};
}

// The one message posted to `path`, after checking its request and its Bundle frame; returns
// {MessageHeader, resource}.
std::pair<json, json> postedMessage(const Env& env, const std::string& path, bool localOffset = true) {
  auto reqs = env.server->RequestsTo(path);
  // Each test resets or scripts the server first, so exactly one post is expected. If there are
  // more, only the last one is examined.
  EXPECT_EQ(reqs.size(), 1u);
  // With no request there is nothing to index, so an empty pair is returned and the caller's
  // comparisons fail instead of crashing.
  if (reqs.empty()) return {};
  const json& r = reqs.back();
  EXPECT_EQ(r["method"], "POST");
  EXPECT_EQ(r["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(r["headers"]["accept"], "application/fhir+json");
  // Message posts carry no bearer token, unlike the searches in Lists, which send "Bearer tok-1".
  EXPECT_FALSE(r["headers"].contains("authorization"));
  // The declared length must equal the byte size of the body actually sent.
  EXPECT_EQ(r["headers"]["content-length"], std::to_string(r["body"].get<std::string>().size()));
  json b = json::parse(r["body"].get<std::string>());
  EXPECT_EQ(b["resourceType"], "Bundle");
  EXPECT_TRUE(standin::IsUUIDv4(b["id"].get<std::string>())) << b["id"];
  EXPECT_EQ(b["type"], "message");
  // The Bundle timestamp must carry a numeric offset, never "Z".
  if (localOffset) {
    EXPECT_TRUE(standin::MatchesShape(b["timestamp"].get<std::string>(), "dddd-dd-ddTdd:dd:dd+dd:dd")) << b["timestamp"];
  }
  EXPECT_EQ(b["entry"].size(), 2u);
  json header = b["entry"][0]["resource"], resource = b["entry"][1]["resource"];
  const std::string headerURL = b["entry"][0]["fullUrl"], resourceURL = b["entry"][1]["fullUrl"];
  // "urn:uuid:" is nine characters, so substr(9) is the UUID that must follow the prefix.
  EXPECT_TRUE(standin::IsUUIDv4(headerURL.substr(9)) && headerURL.starts_with("urn:uuid:")) << headerURL;
  EXPECT_TRUE(standin::IsUUIDv4(resourceURL.substr(9)) && resourceURL.starts_with("urn:uuid:")) << resourceURL;
  // The two entries need distinct fullUrls, and the header's UUID must also differ from the Bundle
  // id.
  EXPECT_NE(headerURL, resourceURL);
  EXPECT_NE(headerURL.substr(9), b["id"]);
  // The header's focus points at the resource entry by its fullUrl. This is the link the caller's
  // header comparison then takes on trust.
  EXPECT_EQ(header["focus"], json::array({{{"reference", resourceURL}}}));
  return {header, resource};
}

// The expected MessageHeader for an event. The caller passes back the actual focus because it
// holds a random UUID that postedMessage has already checked. The source endpoint is a fixed value
// in every message.
json messageHeader(const std::string& event, const std::string& org, const std::string& hzjz, const json& focus) {
  return {{"resourceType", "MessageHeader"},
          {"eventCoding", {{"system", cezih::kMessageTypes}, {"code", event}}},
          {"sender", ref("Organization", std::string(cezih::kSystemHZZO), org)},
          {"author", ref("Practitioner", std::string(cezih::kSystemHZJZ), hzjz)},
          {"source", {{"endpoint", "urn:oid:1.2.3.4.5.6"}}},
          {"focus", focus}};
}

// A valid condition with every optional field empty, so each case sees the defaults unless its
// edit sets a field.
cezih::ConditionRegistration condition() {
  return {.PatientMBO = "123456789", .PractitionerID = "7654321", .OrganizationID = "999001", .LocalID = "",
          .Code = "J06.9", .Display = "Akutna infekcija", .OnsetDate = "", .ClinicalStatus = "",
          .VerificationStatus = "", .EventCode = "", .GlobalID = ""};
}

// A valid first-visit encounter: only the required ids and the start time are set, and EndTime
// stays empty.
cezih::EncounterRegistration encounter() {
  cezih::EncounterRegistration e;
  e.PatientMBO = "123456789";
  e.PractitionerID = "7654321";
  e.OrganizationID = "999001";
  e.StartTime = *zoned("2026-03-01T09:30:00+01:00");
  return e;
}

TEST(CezihConditionMessage, EventsAndDefaults) {
  auto env = Env::Get();
  // The expected default onset is the local date at the time the test runs, taken with the same
  // formatter the message uses.
  const std::string today = base::timefmt::LocalDate(std::chrono::system_clock::now());
  json local = {{"system", cezih::kSystemLocalCase}, {"value", "L-1"}};
  json icd = {{"coding", json::array({{{"system", kSpec + "CodeSystem/icd10-hr"}, {"code", "J06.9"},
                                       {"display", "Akutna infekcija"}}})},
              {"text", "Akutna infekcija"}};
  // Builds a status CodeableConcept under the HL7 terminology system named by cs, with a single
  // coding.
  auto status = [](const char* cs, const char* code) {
    return json{{"coding", json::array({{{"system", std::string("http://terminology.hl7.org/CodeSystem/") + cs},
                                         {"code", code}}})}};
  };
  // Each case edits the base registration and names the expected event, identifiers, clinical
  // status (null when absent), verification status and onset.
  struct Case {
    std::string name;
    std::function<void(cezih::ConditionRegistration&)> edit;
    std::string event;
    json identifiers;
    json clinical;  // null: absent
    std::string verification, onset;
  } cases[] = {
      {"defaults", [](auto&) {}, "2.1", json::array({local}), nullptr, "unconfirmed", today},
      {"update", [](auto& c) { c.EventCode = "2.6"; c.GlobalID = "G-9"; }, "2.6",
       json::array({{{"system", cezih::kSystemCase}, {"value", "G-9"}}, local}), status("condition-clinical", "active"),
       "confirmed", today},
      {"update with statuses",
       [](auto& c) { c.EventCode = "2.6"; c.GlobalID = "G-9"; c.ClinicalStatus = "resolved"; c.VerificationStatus = "refuted"; c.OnsetDate = "2020-02-02"; },
       "2.6", json::array({{{"system", cezih::kSystemCase}, {"value", "G-9"}}, local}),
       status("condition-clinical", "resolved"), "refuted", "2020-02-02"},
      // Any other event has the shape of a new condition; a global id is ignored.
      {"other event", [](auto& c) { c.EventCode = "2.2"; c.GlobalID = "G-9"; c.ClinicalStatus = "resolved"; }, "2.2",
       json::array({local}), nullptr, "unconfirmed", today},
  };
  for (const auto& c : cases) {
    // Clearing recorded requests lets postedMessage see only this case's post.
    env.server->Reset();
    env.server->Script("POST", kConditionPath, ok200());
    auto in = condition();
    // A fixed local id makes the expected identifier list predictable. The UUID path is tested
    // after the loop.
    in.LocalID = "L-1";
    // In the "update" case, 2.6 puts the case identifier before the local one and adds
    // clinicalStatus "active" and "confirmed". In "other event", 2.2 is sent like 2.1, dropping
    // the global id and the clinical status.
    c.edit(in);
    EchoSigner signer;
    auto r = client()->RegisterCondition(base::Context::Background(), &signer, in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // The "{}" reply carries no Condition entry, so global_id is empty, yet the status is still
    // "created".
    EXPECT_EQ(r->JSON(), R"({"global_id":"","local_id":"L-1","status":"created"})") << c.name;
    // The signer receives the practitioner's HZJZ number alongside the body.
    EXPECT_EQ(signer.hzjz, "7654321");
    auto [header, resource] = postedMessage(env, kConditionPath);
    EXPECT_EQ(header, messageHeader(c.event, "999001", "7654321", header["focus"])) << c.name;
    json want = {{"resourceType", "Condition"},
                 {"identifier", c.identifiers},
                 {"verificationStatus", status("condition-ver-status", c.verification.c_str())},
                 {"code", icd},
                 {"subject", ref("Patient", std::string(cezih::kSystemMBO), "123456789")},
                 {"onsetDateTime", c.onset},
                 {"asserter", ref("Practitioner", std::string(cezih::kSystemHZJZ), "7654321")}};
    // clinicalStatus is only expected for event 2.6, so the other cases leave it out and the
    // whole-resource comparison fails if it appears.
    if (!c.clinical.is_null()) want["clinicalStatus"] = c.clinical;
    EXPECT_EQ(resource, want) << c.name << "\n" << resource.dump();
  }

  // An empty local id becomes a new UUID, written back to the caller's record.
  env.server->Script("POST", kConditionPath, ok200());
  auto in = condition();
  EchoSigner signer;
  auto r = client()->RegisterCondition(base::Context::Background(), &signer, in);
  ASSERT_TRUE(r) << r.error().Text();
  // An empty LocalID is replaced in the caller's own record, not just in the result.
  EXPECT_TRUE(standin::IsUUIDv4(in.LocalID)) << in.LocalID;
  EXPECT_EQ(r->LocalID, in.LocalID);
  // signer.got is the text that was signed. Finding the UUID there proves the generated id went
  // into the message itself.
  EXPECT_NE(signer.got.find(in.LocalID), std::string::npos);
}

TEST(CezihEncounterMessage, EventsAndDefaults) {
  auto env = Env::Get();
  // Builds the expected class coding. In these cases code "1" carries "Hitni prijem", while both
  // "9" and "7" carry "Interna uputnica".
  auto klass = [](const char* code, const char* display) {
    return json{{"system", kSpec + "CodeSystem/nacin-prijema"}, {"code", code}, {"display", display}};
  };
  struct Case {
    std::string name;
    std::function<void(cezih::EncounterRegistration&)> edit;
    std::string event;
    json identifier;  // null: absent
    std::string status;
    json klass;
    std::string type, mbo;
    json period;
  } cases[] = {
      {"defaults", [](auto&) {}, "1.1", nullptr, "in-progress", klass("9", "Interna uputnica"), "1", "123456789",
       {{"start", "2026-03-01T09:30:00+01:00"}}},
      {"emergency, closed, in UTC",
       [](auto& e) {
         // Event 1.3 with EncounterID V-1 adds the visit identifier. Start in Z is expected as
         // "+00:00", and the end keeps its +02:00 offset but loses the ".5" seconds fraction.
         e.Class = "1"; e.Type = "2"; e.Status = "finished"; e.EventCode = "1.3"; e.EncounterID = "V-1";
         e.StartTime = *zoned("2026-03-01T08:00:00Z");
         e.EndTime = *zoned("2026-03-01T10:15:30.5+02:00");
       },
       "1.3", json::array({{{"system", cezih::kSystemVisit}, {"value", "V-1"}}}), "finished", klass("1", "Hitni prijem"),
       "2", "123456789", {{"start", "2026-03-01T08:00:00+00:00"}, {"end", "2026-03-01T10:15:30+02:00"}}},
      // Another class code, an unknown event, and the patient id standing in for the MBO.
      {"other codes",
       [](auto& e) { e.Class = "7"; e.EventCode = "1.9"; e.EncounterID = "V-2"; e.PatientMBO = ""; e.PatientID = "555"; },
       "1.9", json::array({{{"system", cezih::kSystemVisit}, {"value", "V-2"}}}), "in-progress",
       klass("7", "Interna uputnica"), "1", "555", {{"start", "2026-03-01T09:30:00+01:00"}}},
  };
  for (const auto& c : cases) {
    // Clearing recorded requests lets postedMessage see only this case's post.
    env.server->Reset();
    env.server->Script("POST", kEncounterPath, ok200());
    auto in = encounter();
    // These marker values are set in every case so the signed text can be searched for them below.
    // They must never appear.
    in.Reason = "razlog-x";
    in.DiagnosisCode = "dg-x";
    in.DiagnosisText = "dgtext-x";
    c.edit(in);
    EchoSigner signer;
    auto r = client()->RegisterEncounter(base::Context::Background(), &signer, in);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    // The reply "{}" has no Encounter entry, so encounter_id is empty, while the status and
    // message are fixed texts.
    EXPECT_EQ(r->JSON(), R"({"encounter_id":"","status":"created","message":"Posjet registriran u CEZIH-u"})");
    auto [header, resource] = postedMessage(env, kEncounterPath);
    EXPECT_EQ(header, messageHeader(c.event, "999001", "7654321", header["focus"])) << c.name;
    // The cost-participation extension, with oznaka "N" and the exemption code, is expected
    // unchanged in every case. No registration field changes it.
    json want = {
        {"resourceType", "Encounter"},
        {"extension",
         json::array({{{"url", kSpec + "StructureDefinition/hr-troskovi-sudjelovanje"},
                       {"extension",
                        json::array({{{"url", "oznaka"},
                                      {"valueCoding", {{"system", kSpec + "CodeSystem/sudjelovanje-u-troskovima"}, {"code", "N"}}}},
                                     {{"url", "sifra-oslobodjenja"},
                                      {"valueCoding",
                                       {{"system", kSpec + "CodeSystem/sifra-oslobodjenja-od-sudjelovanja-u-troskovima"},
                                        {"code", "55"}}}}})}}})},
        {"status", c.status},
        {"class", c.klass},
        {"type", json::array({{{"coding", json::array({{{"system", kSpec + "CodeSystem/vrsta-posjete"}, {"code", c.type}}})}}})},
        {"subject", ref("Patient", std::string(cezih::kSystemMBO), c.mbo)},
        {"participant", json::array({{{"individual", ref("Practitioner", std::string(cezih::kSystemHZJZ), "7654321")}}})},
        {"period", c.period},
        {"serviceProvider", ref("Organization", std::string(cezih::kSystemHZZO), "999001")}};
    // The identifier is expected for every event except 1.1, including the unknown "1.9".
    if (!c.identifier.is_null()) want["identifier"] = c.identifier;
    EXPECT_EQ(resource, want) << c.name << "\n" << resource.dump();
    // In order, the visit identifier is the Encounter's first member after resourceType.
    if (!c.identifier.is_null()) {
      // JSON equality ignores member order, so the order is checked in the raw signed text:
      // "identifier" must come before "extension".
      EXPECT_LT(signer.got.find("\"identifier\""), signer.got.find("\"extension\""));
    }
    for (const char* unsent : {"razlog-x", "dg-x", "dgtext-x"}) EXPECT_EQ(signer.got.find(unsent), std::string::npos);
  }
}

// Checks that fail before anything is signed or sent, then signer failures.
TEST(CezihMessages, RefusedBeforeSending) {
  auto env = Env::Get();
  auto c = client();
  // The same text is returned whichever of the three required ids is empty.
  const std::string required = "PatientMBO, PractitionerID, OrganizationID obavezni";
  const std::string noSigner = "signer nije postavljen — write operacije zahtijevaju karticu (real mode)";
  // An EchoSigner returns the body it is given unless answer is set. "failing" returns an error,
  // and "empty" returns an empty body.
  EchoSigner echo, failing, empty;
  // The signer's error is expected prefixed with "sign: ".
  failing.answer = base::Result<std::string>(base::Fail(base::Error("PIN locked")));
  empty.answer = std::string();
  struct CondCase {
    std::function<void(cezih::ConditionRegistration&)> edit;
    cezih::BundleSigner* signer;
    std::string want;
  } conds[] = {
      {[](auto&) {}, nullptr, noSigner},
      {[](auto& x) { x.PatientMBO = ""; }, &echo, required},
      {[](auto& x) { x.PractitionerID = ""; }, &echo, required},
      {[](auto& x) { x.OrganizationID = ""; }, &echo, required},
      {[](auto& x) { x.EventCode = "2.6"; }, &echo, "GlobalID obavezan za update (event 2.6)"},
      {[](auto&) {}, &failing, "sign: PIN locked"},
      {[](auto&) {}, &empty, "signer vratio prazan body"},
  };
  for (const auto& k : conds) {
    auto in = condition();
    k.edit(in);
    auto r = c->RegisterCondition(base::Context::Background(), k.signer, in);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error().Text(), k.want);
  }
  struct EncCase {
    std::function<void(cezih::EncounterRegistration&)> edit;
    cezih::BundleSigner* signer;
    std::string want;
  } encs[] = {
      {[](auto&) {}, nullptr, noSigner},
      {[](auto& x) { x.PatientMBO = ""; }, &echo, required},
      {[](auto& x) { x.OrganizationID = ""; }, &echo, required},
      {[](auto& x) { x.EventCode = "1.2"; }, &echo, "EncounterID obavezan za update/close (event 1.2/1.3)"},
      {[](auto& x) { x.EventCode = "x"; }, &echo, "EncounterID obavezan za update/close (event 1.2/1.3)"},
      {[](auto&) {}, &failing, "sign: PIN locked"},
      {[](auto&) {}, &empty, "signer vratio prazan body"},
  };
  for (const auto& k : encs) {
    auto in = encounter();
    k.edit(in);
    auto r = c->RegisterEncounter(base::Context::Background(), k.signer, in);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error().Text(), k.want);
  }
  // None of the refusals, including the signer failures, reached the server. A failed or empty
  // signature stops the post.
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST(CezihMessages, ReplyIdentifierAndStatus) {
  auto env = Env::Get();
  auto c = client();
  // Builds a reply entry with only a resourceType and its identifier list.
  auto entry = [](const char* type, json ids) { return json{{"resource", {{"resourceType", type}, {"identifier", ids}}}}; };
  json caseID = {{"system", cezih::kSystemCase}, {"value", "G-1"}};
  json visitID = {{"system", cezih::kSystemVisit}, {"value", "V-1"}};
  struct Case {
    std::string name, body, condition, encounter;
  } cases[] = {
      {"found", json{{"entry", {entry("Condition", {caseID}), entry("Encounter", {visitID})}}}.dump(), "G-1", "V-1"},
      {"first matching identifier of an entry, last entry wins",
       json{{"entry", {entry("Condition", {{{"system", cezih::kSystemLocalCase}, {"value", "L"}}, caseID,
                                           {{"system", cezih::kSystemCase}, {"value", "G-x"}}}),
                       entry("Condition", {{{"system", "a/identifikator-slucaja"}, {"value", "G-2"}}}),
                       entry("Condition", {{{"system", "other"}, {"value", "G-3"}}}),
                       entry("Encounter", {visitID}), entry("Encounter", {{{"system", "b/identifikator-posjete"}, {"value", "V-2"}}})}}}
           .dump(),
       "G-2", "V-2"},
      {"other resource types", json{{"entry", {entry("Observation", {caseID, visitID}), entry("condition", {caseID})}}}.dump(), "", ""},
      {"local identifier only", json{{"entry", {entry("Condition", {{{"system", cezih::kSystemLocalCase}, {"value", "L"}}})}}}.dump(), "", ""},
      {"unreadable member", R"({"entry":[{"resource":{"resourceType":"Condition","identifier":[{"system":"x/identifikator-slucaja","value":7}]}}]})", "", ""},
      {"empty", "", "", ""},
  };
  for (const auto& k : cases) {
    // Both services get the same body. Conditions read only Condition entries, and encounters read
    // only Encounter entries.
    env.server->Script("POST", kConditionPath, ok200(k.body));
    env.server->Script("POST", kEncounterPath, ok200(k.body));
    EchoSigner signer;
    auto in = condition();
    auto cr = c->RegisterCondition(base::Context::Background(), &signer, in);
    ASSERT_TRUE(cr) << k.name << ": " << cr.error().Text();
    EXPECT_EQ(cr->GlobalID, k.condition) << k.name;
    auto er = c->RegisterEncounter(base::Context::Background(), &signer, encounter());
    ASSERT_TRUE(er) << k.name << ": " << er.error().Text();
    EXPECT_EQ(er->EncounterID, k.encounter) << k.name;
  }

  // Only 200 is success; the encounter's text names the signed length.
  for (int status : {201, 400, 500}) {
    const std::string body = json{{"entry", {entry("Condition", {caseID})}}}.dump();
    env.server->Script("POST", kConditionPath, json::array({{{"status", status}, {"body", body}}}));
    env.server->Script("POST", kEncounterPath, json::array({{{"status", status}, {"body", body}}}));
    EchoSigner signer;
    auto in = condition();
    auto cr = c->RegisterCondition(base::Context::Background(), &signer, in);
    ASSERT_FALSE(cr);
    EXPECT_EQ(cr.error().Text(), fmt::format("CEZIH HTTP {}: {}", status, body));
    auto er = c->RegisterEncounter(base::Context::Background(), &signer, encounter());
    ASSERT_FALSE(er);
    // The encounter error adds the size of the signed body. signer.got holds the encounter's text
    // here because RegisterEncounter was the signer's last call.
    EXPECT_EQ(er.error().Text(), fmt::format("CEZIH HTTP {} (signed={} B): {}", status, signer.got.size(), body));
  }
}

// Quotes, backslashes, control characters and "," sequences in every input are values, never
// structure: the message keeps its members and carries each value exactly.
TEST(CezihMessages, HostileValuesStayValues) {
  auto env = Env::Get();
  env.server->Script("POST", kConditionPath, ok200());
  env.server->Script("POST", kEncounterPath, ok200());
  auto hostile = [](const std::string& tag) { return tag + "\",\"system\":\"x\\\t\n\r\x01</script>&\\u0022"; };
  // Event 2.6 is used so that GlobalID and ClinicalStatus are sent and every field of the
  // registration appears in the message.
  cezih::ConditionRegistration cin{.PatientMBO = hostile("mbo"), .PractitionerID = hostile("pr"),
                                   .OrganizationID = hostile("org"), .LocalID = hostile("loc"), .Code = hostile("code"),
                                   .Display = hostile("disp"), .OnsetDate = hostile("onset"),
                                   .ClinicalStatus = hostile("cs"), .VerificationStatus = hostile("vs"),
                                   .EventCode = "2.6", .GlobalID = hostile("gid")};
  EchoSigner signer;
  ASSERT_TRUE(client()->RegisterCondition(base::Context::Background(), &signer, cin));
  auto [header, condition] = postedMessage(env, kConditionPath);
  EXPECT_EQ(header, messageHeader("2.6", cin.OrganizationID, cin.PractitionerID, header["focus"]));
  EXPECT_EQ(signer.hzjz, cin.PractitionerID);
  // Each value must come back byte for byte after parsing. Unescaped input would break the JSON or
  // change these members.
  EXPECT_EQ(condition["identifier"], json::array({{{"system", cezih::kSystemCase}, {"value", cin.GlobalID}},
                                                  {{"system", cezih::kSystemLocalCase}, {"value", cin.LocalID}}}));
  EXPECT_EQ(condition["clinicalStatus"]["coding"][0]["code"], cin.ClinicalStatus);
  EXPECT_EQ(condition["verificationStatus"]["coding"][0]["code"], cin.VerificationStatus);
  EXPECT_EQ(condition["code"]["coding"][0]["code"], cin.Code);
  EXPECT_EQ(condition["code"]["coding"][0]["display"], cin.Display);
  EXPECT_EQ(condition["code"]["text"], cin.Display);
  EXPECT_EQ(condition["subject"], ref("Patient", std::string(cezih::kSystemMBO), cin.PatientMBO));
  EXPECT_EQ(condition["onsetDateTime"], cin.OnsetDate);
  EXPECT_EQ(condition["asserter"], ref("Practitioner", std::string(cezih::kSystemHZJZ), cin.PractitionerID));
  // The eight members are resourceType, identifier, clinicalStatus, verificationStatus, code,
  // subject, onsetDateTime and asserter. An injected member would raise the count.
  EXPECT_EQ(condition.size(), 8u) << condition.dump();

  auto ein = encounter();
  ein.PatientMBO = hostile("mbo");
  ein.PractitionerID = hostile("pr");
  ein.OrganizationID = hostile("org");
  ein.Class = hostile("cls");
  ein.Type = hostile("type");
  ein.Status = hostile("st");
  // A hostile event code is not 1.1, so EncounterID is required and the visit identifier is sent.
  ein.EventCode = hostile("ev");
  ein.EncounterID = hostile("enc");
  ASSERT_TRUE(client()->RegisterEncounter(base::Context::Background(), &signer, ein));
  auto [eheader, enc] = postedMessage(env, kEncounterPath);
  EXPECT_EQ(eheader, messageHeader(ein.EventCode, ein.OrganizationID, ein.PractitionerID, eheader["focus"]));
  EXPECT_EQ(enc["identifier"], json::array({{{"system", cezih::kSystemVisit}, {"value", ein.EncounterID}}}));
  EXPECT_EQ(enc["status"], ein.Status);
  EXPECT_EQ(enc["class"]["code"], ein.Class);
  EXPECT_EQ(enc["type"][0]["coding"][0]["code"], ein.Type);
  EXPECT_EQ(enc["subject"], ref("Patient", std::string(cezih::kSystemMBO), ein.PatientMBO));
  EXPECT_EQ(enc["participant"][0]["individual"], ref("Practitioner", std::string(cezih::kSystemHZJZ), ein.PractitionerID));
  EXPECT_EQ(enc["serviceProvider"], ref("Organization", std::string(cezih::kSystemHZZO), ein.OrganizationID));
  // The ten members are resourceType, identifier, extension, status, class, type, subject,
  // participant, period and serviceProvider.
  EXPECT_EQ(enc.size(), 10u) << enc.dump();
}

TEST(CezihMessages, Lists) {
  auto env = Env::Get();
  const std::string condPath = kGW + "/ihe-qedm-services/api/v1/Condition";
  const std::string encPath = kGW + "/ihe-qedm-services/api/v1/Encounter";
  // c1 fills every summary field, with note taking its first text. "bad" has a string code and is
  // dropped. c2 takes its display from code.text. c3 keeps an empty code because the malformed
  // clinicalStatus and the numeric note text give empty fields rather than dropping the row.
  env.server->Script(
      "GET", condPath,
      ok200(R"({"resourceType":"Bundle","entry":[)"
            R"({"resource":{"resourceType":"Condition","id":"c1","code":{"coding":[{"code":"J06","display":"Prehlada"}],"text":"t"},)"
            R"("clinicalStatus":{"coding":[{"code":"active"}]},"severity":{"coding":[{"display":"teška"}]},)"
            R"("onsetDateTime":"2024-01-01","recordedDate":"2024-01-02","note":[{"text":"n1"},{"text":"n2"}],"extra":1}},)"
            R"({"resource":{"resourceType":"Observation","id":"o1"}},)"
            R"({"resource":{"resourceType":"Condition","id":"bad","code":"J06"}},)"
            R"({"resource":{"resourceType":"Condition","id":"c2","code":{"coding":[{"code":"K"}],"text":"iz teksta"}}},)"
            R"({"resource":{"resourceType":"Condition","id":"c3","code":{"text":"samo tekst"},"clinicalStatus":{"coding":"x"},"note":[{"text":5}]}},)"
            R"({"fullUrl":"x"}]})"));
  // e1 loses "extra", its empty serviceProvider and its empty diagnosis. The second entry has no
  // id, so id is omitted. The entry whose class is an array, and the Condition entry, are dropped.
  env.server->Script(
      "GET", encPath,
      ok200(R"({"entry":[{"resource":{"resourceType":"Encounter","id":"e1","status":"finished","class":{"code":"AMB","b":1,"a":2},)"
            R"("period":{"start":"s"},"serviceProvider":{},"diagnosis":[],"extra":true}},)"
            R"({"resource":{"resourceType":"Encounter","status":"planned","type":[{"text":"t"}],"serviceProvider":{"reference":"o"}}},)"
            R"({"resource":{"resourceType":"Encounter","class":[]}},{"resource":{"resourceType":"Condition"}}]})"));
  auto c = client();
  auto conds = c->ListConditions(base::Context::Background(), "12 3/4&x");
  ASSERT_TRUE(conds) << conds.error().Text();
  // Empty optional fields are omitted, while clinical_status is always written, even when empty.
  EXPECT_EQ(cezih::ListJSON(*conds),
            R"([{"id":"c1","code":"J06","display":"Prehlada","clinical_status":"active","severity":"teška",)"
            R"("onset_date":"2024-01-01","recorded_date":"2024-01-02","note":"n1"},)"
            R"({"id":"c2","code":"K","display":"iz teksta","clinical_status":""},)"
            R"({"id":"c3","code":"","display":"samo tekst","clinical_status":""}])");
  auto encs = c->ListEncounters(base::Context::Background(), "12 3/4&x");
  ASSERT_TRUE(encs) << encs.error().Text();
  // The class object's keys come out sorted (a, b, code), and absent class, subject and period are
  // written as null.
  EXPECT_EQ(cezih::ListJSON(*encs),
            R"([{"resourceType":"Encounter","id":"e1","status":"finished","class":{"a":2,"b":1,"code":"AMB"},)"
            R"("subject":null,"period":{"start":"s"}},)"
            R"({"resourceType":"Encounter","status":"planned","class":null,"type":[{"text":"t"}],"subject":null,)"
            R"("period":null,"serviceProvider":{"reference":"o"}}])");
  auto creq = env.server->RequestsTo(condPath), ereq = env.server->RequestsTo(encPath);
  ASSERT_EQ(creq.size(), 1u);
  ASSERT_EQ(ereq.size(), 1u);
  // The patient value is form-encoded, with space as "+", "/" as %2F and "&" as %26. Only the
  // condition search adds the sort by recorded date, newest first, and a count of 100.
  EXPECT_EQ(creq[0]["query"], "patient=12+3%2F4%26x&_sort=-recorded-date&_count=100");
  EXPECT_EQ(ereq[0]["query"], "patient=12+3%2F4%26x");
  EXPECT_EQ(creq[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(ereq[0]["headers"]["accept"], "application/fhir+json");

  // No entries: an empty list, written as [].
  env.server->Script("GET", condPath, ok200(R"({"resourceType":"Bundle","total":0})"));
  env.server->Script("GET", encPath, ok200(R"({"entry":[]})"));
  conds = c->ListConditions(base::Context::Background(), "1");
  encs = c->ListEncounters(base::Context::Background(), "1");
  ASSERT_TRUE(conds && encs);
  EXPECT_EQ(cezih::ListJSON(*conds), "[]");
  EXPECT_EQ(cezih::ListJSON(*encs), "[]");

  // Failures of the search and of the token reach the caller unchanged.
  env.server->Script("GET", encPath, json::array({{{"status", 500}, {"body", "down"}}}));
  // A failed search is returned as "CEZIH HTTP <status>: <body>".
  EXPECT_EQ(c->ListEncounters(base::Context::Background(), "1").error().Text(), "CEZIH HTTP 500: down");
  env.server->Script("GET", condPath, ok200("[1]"));
  // A body that is JSON but not a Bundle object fails with the "parse bundle:" prefix.
  EXPECT_EQ(c->ListConditions(base::Context::Background(), "1").error().Text().substr(0, 13), "parse bundle:");
  // A fresh client is needed so that the token is actually requested and the scripted 401 is seen.
  // The token error is prefixed with "token: ".
  env.server->Token({{"status", 401}, {"body", "no"}});
  auto fresh = client();
  EXPECT_EQ(fresh->ListConditions(base::Context::Background(), "1").error().Text(), "token: token HTTP 401: no");
  EXPECT_EQ(fresh->ListEncounters(base::Context::Background(), "1").error().Text(), "token: token HTTP 401: no");
}

TEST(CezihMessages, MockAnswers) {
  auto env = Env::Get();
  // The mock client needs no signer and sends nothing, which is checked at the end.
  auto m = client(true);
  auto in = condition();
  auto cr = m->RegisterCondition(base::Context::Background(), nullptr, in);
  ASSERT_TRUE(cr);
  EXPECT_TRUE(cezihtest::IsMockID(cr->GlobalID, "mock-cond-")) << cr->GlobalID;
  // Unlike the real path, the mock leaves an empty LocalID empty, both in the result and in the
  // caller's record.
  EXPECT_EQ(cr->LocalID, "");
  EXPECT_EQ(in.LocalID, "");
  // Even an encounter with every required field empty is accepted in mock mode.
  auto er = m->RegisterEncounter(base::Context::Background(), nullptr, {});
  ASSERT_TRUE(er);
  EXPECT_TRUE(cezihtest::IsMockID(er->EncounterID, "mock-enc-")) << er->EncounterID;
  EXPECT_EQ(er->Message, "Mock posjet registriran");

  const auto now = std::chrono::system_clock::now();
  // The mock dates are local dates counted back from now in whole 24-hour steps, for example
  // day(90) for the first condition's recorded date.
  auto day = [&](int n) { return base::timefmt::LocalDate(now - std::chrono::hours(24 * n)); };
  auto conds = m->ListConditions(base::Context::Background(), "x");
  ASSERT_TRUE(conds);
  EXPECT_EQ(cezih::ListJSON(*conds),
            R"x([{"id":"mock-cond-1","code":"Z01.4","display":"Ginekološki pregled (rutinski)","clinical_status":"resolved",)x"
            R"("recorded_date":")" + day(90) + R"(","note":"Uredan kontrolni pregled, bez patoloških nalaza"},)"
            R"({"id":"mock-cond-2","code":"N94.3","display":"Premenstrualni sindrom","clinical_status":"active",)"
            R"("severity":"blagi","onset_date":")" + day(365) + R"(","recorded_date":")" + day(365) + R"("},)"
            R"({"id":"mock-cond-3","code":"Z31.0","display":"Ispitivanje plodnosti","clinical_status":"active",)"
            R"("recorded_date":")" + day(30) + R"(","note":"Pacijentica planira trudnoću"}])");
  // The quote in the patient id must survive into the subject reference as the value
  // "Patient/p\"1".
  auto encs = m->ListEncounters(base::Context::Background(), "p\"1");
  ASSERT_TRUE(encs);
  json list = json::parse(cezih::ListJSON(*encs));
  ASSERT_EQ(list.size(), 2u);
  int i = 0;
  for (auto [id, days, minutes, reason, diagnosis] :
       {std::tuple{"mock-enc-1", 30, 30, "Kontrolni ginekološki pregled", "Z00.0 — Opći kontrolni pregled"},
        std::tuple{"mock-enc-2", 90, 45, "PAPA test screening", "Z01.4 — Ginekološki pregled (rutinski)"}}) {
    const json& e = list[i++];
    // The mock periods are relative to now, so only their date prefix and their length are
    // checked, for example 30 minutes for mock-enc-1.
    std::string start = e["period"]["start"], end = e["period"]["end"];
    EXPECT_EQ(start.substr(0, 10), day(days));
    auto s = zoned(start), f = zoned(end);
    ASSERT_TRUE(s && f) << start << " " << end;
    EXPECT_EQ(f->Time - s->Time, std::chrono::minutes(minutes));
    // The actual period is reused in the expected value, so this comparison checks every other
    // member exactly.
    EXPECT_EQ(e, json({{"resourceType", "Encounter"}, {"id", id}, {"status", "finished"},
                       {"class", {{"code", "AMB"}, {"display", "Ambulatorni"}}}, {"subject", {{"reference", "Patient/p\"1"}}},
                       {"period", e["period"]}, {"reasonCode", {{{"text", reason}}}},
                       {"diagnosis", {{{"condition", {{"display", diagnosis}}}}}}}));
  }
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST(CezihTimeForms, RFC3339AndOffsets) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: unreadable
  } cases[] = {
      {"2026-03-01T09:30:00+01:00", "2026-03-01T09:30:00+01:00"},
      {"2026-03-01T09:30:00Z", "2026-03-01T09:30:00+00:00"},
      {"2026-03-01T09:30:00.999999999-05:30", "2026-03-01T09:30:00-05:30"},
      {"2024-02-29T23:59:59+14:00", "2024-02-29T23:59:59+14:00"},
      {"1900-01-01T00:00:00Z", "1900-01-01T00:00:00+00:00"},
      // Years far from today are kept as given.
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      {"1600-06-01T12:00:00+01:00", "1600-06-01T12:00:00+01:00"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
      {"2300-06-01T00:30:00-02:00", "2300-06-01T00:30:00-02:00"},
      {"2026-03-01", nullptr},
      {"2026-03-01 09:30:00Z", nullptr},
      {"2026-03-01T09:30:00", nullptr},
      {"2026-03-01T09:30:00z", nullptr},
      {"2026-03-01T09:30:00+0100", nullptr},
      {"2026-03-01T09:30:00.Z", nullptr},
      {"2025-02-29T09:30:00Z", nullptr},
      {"2026-13-01T09:30:00Z", nullptr},
      {"2026-03-01T24:00:00Z", nullptr},
      {"2026-03-01T09:30:00+24:00", nullptr},
      {"2026-03-01T09:30:00Z ", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto z = zoned(c.in);
    if (!c.out) {
      EXPECT_FALSE(z) << c.in;
      continue;
    }
    ASSERT_TRUE(z) << c.in;
    EXPECT_EQ(base::timefmt::OffsetDateTime(*z), c.out);
  }
  // The same instant in another offset.
  auto a = zoned("2026-03-01T09:30:00+01:00"), b = zoned("2026-03-01T08:30:00Z");
  EXPECT_EQ(a->Time, b->Time);
}

// Messages signed on SoftHSM cards (RSA and P-384) verify with jose against the x5c
// certificate; with full inputs the signed bundles are valid FHIR R4.
class CezihMessagesOnCard : public pkcs::testing::OpenCards {};

// Adapts a card to the client's signer interface by passing the body and HZJZ number straight to
// signing::SignBundle.
struct CardSigner : cezih::BundleSigner {
  pkcs::Card* card;
  explicit CardSigner(pkcs::Card* c) : card(c) {}
  base::Result<std::string> SignBundle(std::string_view b, std::string_view hzjz) override {
    return signing::SignBundle(*card, b, hzjz);
  }
};

// Each card sends four signed posts: a condition update, a closed visit, a foreign patient and a
// hostile condition. Two cards make eight posts.
TEST_F(CezihMessagesOnCard, SignaturesVerifyAndBundlesAreValidFHIR) {
  auto env = Env::Get();
  env.server->Script("POST", kConditionPath, ok200());
  env.server->Script("POST", kEncounterPath, ok200());
  // The foreign patient registration posts to its own service, which is scripted too so that all
  // its signatures can be checked.
  env.server->Script("POST", kGW + "/patient-registry-services/api/iti93", ok200());
  auto c = client();
  for (pkcs::Card* card : {rsa.get(), ec.get()}) {
    CardSigner signer(card);
    auto in = condition();
    in.EventCode = "2.6";
    in.GlobalID = "G-1";
    in.OnsetDate = "2025-12-01";
    ASSERT_TRUE(c->RegisterCondition(base::Context::Background(), &signer, in));
    auto e = encounter();
    e.EndTime = *zoned("2026-03-01T10:00:00+01:00");
    ASSERT_TRUE(c->RegisterEncounter(base::Context::Background(), &signer, e));
    cezih::ForeignPatientRegistration f{.PractitionerID = "7654321", .OrganizationID = "999001", .PassportNumber = "P123",
                                        .IDSystem = "putovnica", .FamilyName = "Müller", .GivenName = "Anna",
                                        .Gender = "female", .BirthDate = "1980-05-05", .CountryISO = "DEU"};
    ASSERT_TRUE(c->RegisterForeignPatient(base::Context::Background(), &signer, f));
    // Escaped quotes, backslashes and control characters are signed as the values they are.
    auto hostile = condition();
    hostile.LocalID = "hostile";
    // The display mixes a quote, a fake member, tab, backslash, a 0x01 byte, markup and U+2028.
    hostile.Display = "Prehlada \"x\",\"system\":\"y\t\\ \x01</a>&\u2028";
    ASSERT_TRUE(c->RegisterCondition(base::Context::Background(), &signer, hostile));
  }
  json all = json::array();
  int hostile = 0;
  for (const auto& r : env.server->Requests()) {
    // Only signed message posts are verified. Token posts and the GET searches are skipped.
    if (r["method"] != "POST" || r["path"] == "/token") continue;
    const std::string body = r["body"];
    // Each signed body is checked by a JWS verifier separate from the one that signed it.
    json report = standin::VerifyBundleJWS(body);
    EXPECT_EQ(report["ok"], true) << r["path"] << ": " << report.dump();
    json b = json::parse(body);
    // The hostile messages are found by their "hostile" local id. Their escaped display must parse
    // back exactly, and they are left out of the schema check.
    if (b["entry"][1]["resource"].value("identifier", json::array()).dump().find("hostile") != std::string::npos) {
      EXPECT_EQ(b["entry"][1]["resource"]["code"]["text"], "Prehlada \"x\",\"system\":\"y\t\\ \x01</a>&\u2028");
      ++hostile;
      continue;
    }
    all.push_back(std::move(b));
  }
  // One hostile condition per card, and the other six bundles (three per card) go to the FHIR
  // schema check, where an empty string means no errors.
  EXPECT_EQ(hostile, 2);
  EXPECT_EQ(all.size(), 6u);
  EXPECT_EQ(standin::FhirSchemaErrors(all.dump()), "");
}

}  // namespace
