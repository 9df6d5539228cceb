// Foreign patients against the CEZIH stand-in: the PMIR message, "created" and "exists"
// with the follow-up search, the search itself and the identifier-system table.
#include "cezih/foreign.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "cezih/client.h"
#include "cezih/client_testing.h"
#include "cezih/systems.h"

namespace {

using nlohmann::json;
using cezihtest::EchoSigner;
using cezihtest::Env;

// The registration posts to kFeedPath. Both the follow-up search and SearchForeignPatient query
// kSearchPath. An expected identifier system is kIDs followed by a key or a mapped segment.
const std::string kGW = cezihtest::kGateway;
const std::string kFeedPath = kGW + "/patient-registry-services/api/iti93";
const std::string kSearchPath = kGW + "/patient-registry-services/api/v1/Patient";
const std::string kIDs = "http://fhir.cezih.hr/specifikacije/identifikatori/";
const std::string kPMIR = "https://profiles.ihe.net/ITI/PMIR/StructureDefinition/";

// With mock set, calls answer without any request, as the end of the Search test checks.
std::shared_ptr<cezih::Client> client(bool mock = false) {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, mock);
}

// One scripted response with a status and a body, wrapped in the one-element array form that
// Script is given in these tests.
json answer(int status, std::string body) { return json::array({{{"status", status}, {"body", std::move(body)}}}); }

// Only the three required fields are set. Every defaulted field is empty, so the message shows the
// defaults: organization 999001463, system putovnica, gender unknown, country HRV. The empty given
// name still appears as given [""].
cezih::ForeignPatientRegistration registration() {
  return {.PractitionerID = "7654321", .OrganizationID = "", .PassportNumber = "P-77", .IDSystem = "",
          .FamilyName = "Doe", .GivenName = "", .Gender = "", .BirthDate = "1990-01-01", .CountryISO = ""};
}

// A one-entry bundle whose patient has a unique-identifier and an MBO identifier; the follow-up
// search reads it as patient_id pat-1, jedinstveni_id J-1, mbo M-1.
const std::string kHit =
    R"({"resourceType":"Bundle","total":1,"entry":[{"resource":{"resourceType":"Patient","id":"pat-1","identifier":[)"
    R"({"system":"http://fhir.cezih.hr/specifikacije/identifikatori/jedinstveni-identifikator-pacijenta","value":"J-1"},)"
    R"({"system":"http://fhir.cezih.hr/specifikacije/identifikatori/MBO","value":"M-1"}]}}]})";

TEST(CezihForeignPatient, MessageWithDefaults) {
  auto env = Env::Get();
  env.server->Script("POST", kFeedPath, answer(200, "{}"));
  env.server->Script("GET", kSearchPath, answer(200, kHit));
  EchoSigner signer;
  auto in = registration();
  // Registration signs and posts the feed, then searches for the patient it just registered; both
  // scripted answers are needed.
  auto r = client()->RegisterForeignPatient(base::Context::Background(), &signer, in);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->JSON(), R"({"patient_id":"pat-1","jedinstveni_id":"J-1","mbo":"M-1","status":"created",)"
                       R"("message":"Stranac registriran u CEZIH PMIR"})");
  EXPECT_EQ(in.OrganizationID, "");  // the defaults stay in the message
  // EchoSigner records the practitioner it was asked to sign as, which is the registration's
  // PractitionerID.
  EXPECT_EQ(signer.hzjz, "7654321");

  auto feed = env.server->RequestsTo(kFeedPath);
  ASSERT_EQ(feed.size(), 1u);
  EXPECT_EQ(feed[0]["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(feed[0]["headers"]["accept"], "application/fhir+json");
  // The feed is sent without a bearer token, while the follow-up search carries one.
  EXPECT_FALSE(feed[0]["headers"].contains("authorization"));
  json b = json::parse(feed[0]["body"].get<std::string>());
  EXPECT_TRUE(standin::MatchesShape(b["timestamp"].get<std::string>(), "dddd-dd-ddTdd:dd:ddZ")) << b["timestamp"];
  // substr(9) strips the "urn:uuid:" prefix. The four IDs are the bundle id, the header's fullUrl,
  // the inner history bundle's fullUrl and the patient entry's fullUrl.
  std::string ids[] = {b["id"], b["entry"][0]["fullUrl"].get<std::string>().substr(9),
                       b["entry"][1]["fullUrl"].get<std::string>().substr(9),
                       b["entry"][1]["resource"]["entry"][0]["fullUrl"].get<std::string>().substr(9)};
  for (const auto& id : ids) EXPECT_TRUE(standin::IsUUIDv4(id)) << id;
  // Each of the four must be a fresh UUID; a repeated one shrinks the set below 4.
  EXPECT_EQ(std::set<std::string>(std::begin(ids), std::end(ids)).size(), 4u);
  json patient = {{"resourceType", "Patient"},
                  {"identifier", {{{"system", kIDs + "putovnica"}, {"value", "P-77"}}}},
                  {"active", true},
                  {"name", {{{"use", "official"}, {"family", "Doe"}, {"given", {""}}}}},
                  {"gender", "unknown"},
                  {"birthDate", "1990-01-01"},
                  {"address", {{{"country", "HRV"}}}}};
  // The header is entry 0 and its focus points at entry 1's fullUrl; entry 1 is a history bundle
  // whose single entry POSTs the patient with response status 201.
  json want = {
      {"resourceType", "Bundle"},
      {"id", ids[0]},
      {"meta", {{"profile", {"http://fhir.cezih.hr/specifikacije/StructureDefinition/HRRegisterPatient"}}}},
      {"type", "message"},
      {"timestamp", b["timestamp"]},
      {"entry",
       {{{"fullUrl", "urn:uuid:" + ids[1]},
         {"resource",
          {{"resourceType", "MessageHeader"},
           {"meta", {{"profile", {kPMIR + "IHE.PMIR.MessageHeader"}}}},
           {"eventUri", "urn:ihe:iti:pmir:2019:patient-feed"},
           {"destination", {{{"endpoint", "http://www.cezih.hr/primjer"}}}},
           {"sender", {{"type", "Organization"}, {"identifier", {{"system", cezih::kSystemHZZO}, {"value", "999001463"}}}}},
           {"author", {{"type", "Practitioner"}, {"identifier", {{"system", cezih::kSystemHZJZ}, {"value", "7654321"}}}}},
           {"source", {{"endpoint", "https://app.tamsilo.hr"}}},
           {"focus", {{{"reference", "urn:uuid:" + ids[2]}}}}}}},
        {{"fullUrl", "urn:uuid:" + ids[2]},
         {"resource",
          {{"resourceType", "Bundle"},
           {"meta", {{"profile", {kPMIR + "IHE.PMIR.Bundle.History"}}}},
           {"type", "history"},
           {"entry",
            {{{"fullUrl", "urn:uuid:" + ids[3]},
              {"resource", patient},
              {"request", {{"method", "POST"}, {"url", "Patient"}}},
              {"response", {{"status", "201"}}}}}}}}}}}};
  // The whole body is compared, so any extra or renamed field fails the test.
  EXPECT_EQ(b, want) << b.dump();

  // The follow-up search asks for the identifier under the default system, with the token.
  auto search = env.server->RequestsTo(kSearchPath);
  ASSERT_EQ(search.size(), 1u);
  // System and value are joined with "|" and escaped as one query value.
  EXPECT_EQ(search[0]["query"], "identifier=" + base::QueryEscape(kIDs + "putovnica|P-77"));
  EXPECT_EQ(search[0]["headers"]["authorization"], "Bearer tok-1");
}

TEST(CezihForeignPatient, OutcomesAndFollowUpSearch) {
  auto env = Env::Get();
  // ok tells whether a result or an error is expected, and with it whether a follow-up search must
  // have been sent.
  struct Case {
    std::string name;
    json feed, search;
    std::string want;  // result JSON, or the error text
    bool ok;
  } cases[] = {
      {"exists in an OperationOutcome", answer(409, R"({"issue":[{"code":"ERR_FOREIGNPATIENT_1002"}]})"), answer(200, kHit),
       R"({"patient_id":"pat-1","jedinstveni_id":"J-1","mbo":"M-1","status":"exists","message":"Stranac je već registriran u CEZIH PMIR"})",
       true},
      {"exists in plain text with 201", answer(201, "xERR_FOREIGNPATIENT_1002x"), answer(200, R"({"total":0})"),
       R"({"patient_id":"","status":"exists","message":"Stranac je već registriran u CEZIH PMIR"})", true},
      {"created, search fails", answer(200, ""), answer(500, "registry down"),
       R"({"patient_id":"","status":"created","message":"Stranac registriran u CEZIH PMIR"})", true},
      {"created, search unreadable", answer(200, ""), answer(200, "nope"),
       R"({"patient_id":"","status":"created","message":"Stranac registriran u CEZIH PMIR"})", true},
      {"201 is no success", answer(201, "made"), answer(200, kHit), "CEZIH HTTP 201: made", false},
      {"refused", answer(400, "ERR_FOREIGNPATIENT_1001"), answer(200, kHit), "CEZIH HTTP 400: ERR_FOREIGNPATIENT_1001", false},
  };
  for (const auto& c : cases) {
    // Scripts and recorded requests are cleared for each case, so the count at the end is that
    // case's alone.
    env.server->Reset();
    env.server->Script("POST", kFeedPath, c.feed);
    env.server->Script("GET", kSearchPath, c.search);
    EchoSigner signer;
    auto r = client()->RegisterForeignPatient(base::Context::Background(), &signer, registration());
    // Traced cases: a 409 or even a 201 whose body contains the "already registered" code means
    // exists. Otherwise only 200 counts as created, so a bare 201 is an error. A failed or
    // unreadable search still reports created, with an empty patient_id and the other fields
    // omitted.
    ASSERT_EQ(bool(r), c.ok) << c.name;
    EXPECT_EQ(r ? r->JSON() : r.error().Text(), c.want) << c.name;
    // A search follows every successful outcome, exists included, and never follows an error.
    EXPECT_EQ(env.server->RequestsTo(kSearchPath).size(), c.ok ? 1u : 0u) << c.name;
  }

  // Refused before anything is sent.
  env.server->Reset();
  EchoSigner echo, failing;
  // The failing signer returns this error, which registration reports as "sign: card removed".
  failing.answer = base::Result<std::string>(base::Fail(base::Error("card removed")));
  // Copies the valid registration and applies one edit, so each refusal lacks exactly one required
  // field.
  auto without = [](auto edit) {
    auto r = registration();
    edit(r);
    return r;
  };
  struct Refusal {
    cezih::ForeignPatientRegistration in;
    cezih::BundleSigner* signer;
    std::string want;
  } refusals[] = {
      {registration(), nullptr, "signer nije postavljen — write operacije zahtijevaju karticu"},
      {without([](auto& r) { r.PractitionerID = ""; }), &echo, "PractitionerID, PassportNumber, FamilyName obavezni"},
      {without([](auto& r) { r.PassportNumber = ""; }), &echo, "PractitionerID, PassportNumber, FamilyName obavezni"},
      {without([](auto& r) { r.FamilyName = ""; }), &echo, "PractitionerID, PassportNumber, FamilyName obavezni"},
      {registration(), &failing, "sign: card removed"},
  };
  for (const auto& k : refusals) {
    auto r = client()->RegisterForeignPatient(base::Context::Background(), k.signer, k.in);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error().Text(), k.want);
  }
  // No refusal reaches the server, the signer failure included, so validation and signing both
  // come before the POST.
  EXPECT_TRUE(env.server->Requests().empty());

  // A key from the table is written into the message as it is; the search maps it.
  env.server->Script("POST", kFeedPath, answer(200, ""));
  env.server->Script("GET", kSearchPath, answer(200, "{}"));
  auto ehic = registration();
  // "ehic" is a table key. The message writes it raw after kIDs, while the search maps it to the
  // europska-kartica system.
  ehic.IDSystem = "ehic";
  ASSERT_TRUE(client()->RegisterForeignPatient(base::Context::Background(), &echo, ehic));
  // echo.got holds the bundle JSON that was handed to the signer.
  json b = json::parse(echo.got);
  EXPECT_EQ(b["entry"][1]["resource"]["entry"][0]["resource"]["identifier"][0]["system"], kIDs + "ehic");
  EXPECT_EQ(env.server->RequestsTo(kSearchPath)[0]["query"],
            "identifier=" + base::QueryEscape(kIDs + "europska-kartica|P-77"));
}

TEST(CezihForeignPatient, HostileValuesStayValues) {
  auto env = Env::Get();
  env.server->Script("POST", kFeedPath, answer(200, ""));
  // Each value carries a quote, a comma, a key name, a backslash, control characters and markup
  // characters; the tag keeps every field distinct.
  auto hostile = [](const std::string& tag) { return tag + "\",\"system\":\"x\\\t\n\x02<&>"; };
  // Non-empty values override every default, so each one must reach the message verbatim.
  cezih::ForeignPatientRegistration in{.PractitionerID = hostile("pr"), .OrganizationID = hostile("org"),
                                       .PassportNumber = hostile("pass"), .IDSystem = hostile("sys"),
                                       .FamilyName = hostile("fam"), .GivenName = hostile("giv"),
                                       .Gender = hostile("gen"), .BirthDate = hostile("bd"), .CountryISO = hostile("cc")};
  EchoSigner signer;
  ASSERT_TRUE(client()->RegisterForeignPatient(base::Context::Background(), &signer, in));
  json b = json::parse(signer.got);
  json header = b["entry"][0]["resource"];
  EXPECT_EQ(header["sender"]["identifier"]["value"], in.OrganizationID);
  EXPECT_EQ(header["author"]["identifier"]["value"], in.PractitionerID);
  // The expected header has eight members. A value that broke out of its string and added a key
  // would change this count.
  EXPECT_EQ(header.size(), 8u);
  json patient = b["entry"][1]["resource"]["entry"][0]["resource"];
  // An unknown IDSystem is written after kIDs exactly as given.
  EXPECT_EQ(patient, json({{"resourceType", "Patient"},
                           {"identifier", {{{"system", kIDs + in.IDSystem}, {"value", in.PassportNumber}}}},
                           {"active", true},
                           {"name", {{{"use", "official"}, {"family", in.FamilyName}, {"given", {in.GivenName}}}}},
                           {"gender", in.Gender},
                           {"birthDate", in.BirthDate},
                           {"address", {{{"country", in.CountryISO}}}}}));
}

TEST(CezihForeignPatient, Search) {
  auto env = Env::Get();
  const std::string passport = kIDs + "putovnica";
  struct Case {
    std::string name, key, body, want;
  } cases[] = {
      {"identifiers of every kind, later ones win; an entry without a resource is no hit", "  PASSPORT ",
       R"({"total":5,"entry":[{"resource":{"id":"p1","gender":"male","birthDate":"1970-01-01",)"
       R"("name":[{"family":"Roe","given":["Ann","B"]},{"family":"X"}],"address":[{"country":"AT"},{"country":"DE"}],)"
       R"("identifier":[{"system":")" + passport + R"(","value":"A1"},{"system":"urn:x:mbo","value":"m1"},)"
       R"({"system":"x/MBO","value":"m2"},{"system":"a/jedinstveni-identifikator-pacijenta","value":"j1"},)"
       R"({"system":")" + passport + R"(","value":"A2"}]}},)"
       R"({"resource":{"id":"p2","identifier":[{"system":"other","value":"o"}]}},{}]})",
       R"({"total":5,"hits":[{"patient_id":"p1","mbo":"m2","jedinstveni_id":"j1","family_name":"Roe","given_name":"Ann",)"
       R"("gender":"male","birth_date":"1970-01-01","country_iso":"AT","id_system":"  PASSPORT ","id_value":"A2"},)"
       R"({"patient_id":"p2","family_name":"","given_name":"","id_system":"  PASSPORT ","id_value":"V 1"}]})"},
      {"no total, no entries", "x", R"({"resourceType":"Bundle"})", R"({"total":0,"hits":[]})"},
      {"total without hits", "x", R"({"total":3,"entry":[]})", R"({"total":3,"hits":[]})"},
  };
  for (const auto& c : cases) {
    env.server->Script("GET", kSearchPath, answer(200, c.body));
    auto r = client()->SearchForeignPatient(base::Context::Background(), c.key, "V 1");
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->JSON(), c.want) << c.name;
  }
  auto reqs = env.server->RequestsTo(kSearchPath);
  // The request uses the mapped system, with the space in "V 1" escaped.
  EXPECT_EQ(reqs[0]["query"], "identifier=" + base::QueryEscape(passport + "|V 1"));
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/fhir+json");

  struct Failure {
    json response;
    std::string want;
  } failures[] = {
      {answer(201, "made"), "CEZIH HTTP 201: made"},
      {answer(200, "<x>"), "parse bundle: invalid character '<' at offset 0"},
      {answer(200, R"({"total":"2"})"), "parse bundle: json: cannot unmarshal string into field total of type int"},
      {answer(200, R"({"entry":[{"resource":{"name":[{"given":"Ann"}]}}]})"), "parse bundle:"},
  };
  for (const auto& f : failures) {
    env.server->Script("GET", kSearchPath, f.response);
    auto r = client()->SearchForeignPatient(base::Context::Background(), "oib", "1");
    ASSERT_FALSE(r) << f.want;
    // Only a prefix is compared, because the last case's detail text is not fixed.
    EXPECT_EQ(r.error().Text().substr(0, f.want.size()), f.want);
  }

  // The value is required, also in mock mode; mock mode answers without a request.
  env.server->Reset();
  // An empty value is refused before the mock check, so mock mode refuses it too.
  EXPECT_EQ(client()->SearchForeignPatient(base::Context::Background(), "oib", "").error().Text(), "idValue obavezan");
  EXPECT_EQ(client(true)->SearchForeignPatient(base::Context::Background(), "oib", "").error().Text(), "idValue obavezan");
  auto mock = client(true)->SearchForeignPatient(base::Context::Background(), "Weird", "v\"1");
  ASSERT_TRUE(mock);
  ASSERT_EQ(mock->Hits.size(), 1u);
  EXPECT_TRUE(cezihtest::IsMockID(mock->Hits[0].PatientID, "mock-pmir-search-")) << mock->Hits[0].PatientID;
  // The generated ID is overwritten so the rest can be compared exactly; the key and the value
  // with its quote are echoed, and the quote is escaped in the JSON.
  mock->Hits[0].PatientID = "M";
  EXPECT_EQ(mock->JSON(), R"({"total":1,"hits":[{"patient_id":"M","family_name":"Mock","given_name":"Stranac",)"
                          R"("gender":"unknown","country_iso":"DE","id_system":"Weird","id_value":"v\"1"}]})");
  // Mock registration accepts a null signer and an empty record; nothing is validated or sent.
  auto reg = client(true)->RegisterForeignPatient(base::Context::Background(), nullptr, {});
  ASSERT_TRUE(reg);
  EXPECT_TRUE(cezihtest::IsMockID(reg->PatientID, "mock-pmir-")) << reg->PatientID;
  EXPECT_EQ(reg->Status, "created");
  EXPECT_EQ(reg->Message, "Mock stranac registriran");
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST(CezihForeignPatient, IDSystemTable) {
  struct Case {
    const char* key;
    std::string want;
  } cases[] = {
      {"oib", "urn:oid:2.16.840.1.113883.4.155.1"}, {" OIB\t", "urn:oid:2.16.840.1.113883.4.155.1"},
      {"ehic", kIDs + "europska-kartica"},          {"Europska-Kartica", kIDs + "europska-kartica"},
      {"id", kIDs + "foreign-id"},                  {"foreign-id", kIDs + "foreign-id"},
      {"passport", kIDs + "putovnica"},             {"putovnica", kIDs + "putovnica"},
      {"", kIDs + "putovnica"},                     {"o ib", kIDs + "putovnica"},
  };
  for (const auto& c : cases) EXPECT_EQ(cezih::mapIDSystemURL(c.key), c.want) << c.key;
}

}  // namespace
