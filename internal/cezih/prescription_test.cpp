/*
 * Tests the prescription and referral code of the CEZIH client. It covers exact bodies built from
 * full and sparse inputs, creates and searches against a scripted HTTP server whose recorded
 * requests are inspected, token and search failures, and Mock mode answering without any request.
 * Times come from fixed timestamps, so expected JSON, offsets included, is exact. Bodies are
 * compared as whole strings, so any change of member order, omission rule or escaping shows up
 * here.
 */
#include "cezih/prescription.h"

#include <gtest/gtest.h>

#include "cezih/client.h"
#include "cezih/client_testing.h"

namespace {

using nlohmann::json;
using cezihtest::Env;
using namespace std::chrono;

// Scripted replies and recorded requests are keyed by these full URLs, so they must match the
// paths the client appends to its gateway.
const std::string kRxPath = std::string(cezihtest::kGateway) + "/medication-request-services/api/v1/MedicationRequest";
const std::string kReferralPath = std::string(cezihtest::kGateway) + "/sgp-referral-services/api/v1/$process-message";
const std::string kReferralSearch = std::string(cezihtest::kGateway) + "/sgp-referral-services/api/v1/ServiceRequest";

// The category member that every prescription body carries, with its inner keys in sorted order.
const std::string kCategory =
    R"("category":[{"coding":[{"code":"outpatient","display":"Outpatient","system":"http://terminology.hl7.org/CodeSystem/medicationrequest-category"}]}])";

// A new client per call; mock selects Mock mode, and the credentials and URLs come from the test
// helpers.
std::shared_ptr<cezih::Client> client(bool mock = false) {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, mock);
}

// Turns a civil date and a UTC hour and minute into seconds on the system clock; hour and minute
// default to midnight.
sys_seconds at(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi);
}

// 08:30 in a zone two hours east of UTC.
const base::Timestamp kPlus2 = base::Timestamp::Fixed(at(2026, 3, 1, 6, 30), hours(2));
// The now passed to the builders, midnight UTC, so bodies built without AuthoredOn show a Z time.
const base::Timestamp kNow = base::Timestamp::UTC(at(2026, 1, 1));

cezih::PrescriptionInput fullPrescription() {
  return {.PatientID = "p1", .PractitionerID = "d1", .EncounterID = "e1", .MedicationName = "Folna <5 mg>",
          .MedicationCode = "B03BB01", .HZZOCode = "HZ-1", .Dosage = "1x1", .Duration = "90 dana", .Quantity = 3,
          .Refills = 2, .DiagnosisCode = "O09", .DiagnosisText = "Trudnoća", .Note = "n", .AllowGeneric = true,
          .AuthoredOn = kPlus2};
}

cezih::ReferralInput fullReferral() {
  // Sets both TargetOrgID and TargetSpecialty so the full case shows the organization winning, and
  // EncounterID and ServiceType so it shows they are not sent.
  return {.PatientID = "p1", .PractitionerID = "d1", .EncounterID = "e1", .ServiceType = "lab", .ServiceCode = "S1",
          .ServiceText = "MR zdjelice", .TargetSpecialty = "Radiologija", .TargetOrgID = "org-7",
          .DiagnosisCode = "N80", .DiagnosisText = "Endometrioza", .Note = "hitno", .Priority = "urgent",
          .AuthoredOn = kPlus2};
}

TEST(CezihPrescription, ResourceForFullAndSparseInput) {
  struct Case {
    const char* name;
    cezih::PrescriptionInput in;
    // The exact string JSON() must return.
    std::string want;
  } cases[] = {
      {"full", fullPrescription(),
       R"({"resourceType":"MedicationRequest","status":"active","intent":"order",)" + kCategory +
           R"(,"medicationCodeableConcept":{"coding":[{"code":"B03BB01","display":"Folna \u003c5 mg\u003e","system":"http://www.whocc.no/atc"},)"
           R"({"code":"HZ-1","display":"Folna \u003c5 mg\u003e","system":"urn:oid:2.16.840.1.113883.4.155.40"}],"text":"Folna \u003c5 mg\u003e"},)"
           R"("subject":{"reference":"Patient/p1"},"encounter":{"reference":"Encounter/e1"},"authoredOn":"2026-03-01T08:30:00+02:00",)"
           R"("requester":{"reference":"Practitioner/d1"},)"
           R"("reasonCode":[{"coding":[{"code":"O09","display":"Trudnoća","system":"urn:oid:2.16.840.1.113883.6.3"}]}],)"
           R"("note":[{"text":"n"}],"dosageInstruction":[{"text":"1x1"}],)"
           R"("dispenseRequest":{"numberOfRepeatsAllowed":2,"quantity":{"unit":"kutija","value":3},)"
           R"("validityPeriod":{"end":"2026-03-31T08:30:00+02:00","start":"2026-03-01T08:30:00+02:00"}},)"
           R"("substitution":{"allowedBoolean":true}})"},
      // No codes, no amounts, no date: the coding list is empty, dispenseRequest is left out,
      // substitution stays, and the time is the one given as now.
      {"sparse", {.PatientID = "p", .PractitionerID = "d", .MedicationName = "X", .Quantity = 0, .Refills = -1},
       R"({"resourceType":"MedicationRequest","status":"active","intent":"order",)" + kCategory +
           R"(,"medicationCodeableConcept":{"coding":[],"text":"X"},"subject":{"reference":"Patient/p"},)"
           R"("authoredOn":"2026-01-01T00:00:00Z","requester":{"reference":"Practitioner/d"},"substitution":{"allowedBoolean":false}})"},
      // Any duration gives the same 30 days from the authoring time; only an HZZO code.
      {"duration only",
       {.PatientID = "p", .PractitionerID = "d", .MedicationName = "X", .HZZOCode = "H", .Duration = "x", .Quantity = -2,
        .AuthoredOn = base::Timestamp::UTC(at(2026, 2, 20, 23))},
       R"({"resourceType":"MedicationRequest","status":"active","intent":"order",)" + kCategory +
           R"(,"medicationCodeableConcept":{"coding":[{"code":"H","display":"X","system":"urn:oid:2.16.840.1.113883.4.155.40"}],"text":"X"},)"
           R"("subject":{"reference":"Patient/p"},"authoredOn":"2026-02-20T23:00:00Z","requester":{"reference":"Practitioner/d"},)"
           R"("dispenseRequest":{"validityPeriod":{"end":"2026-03-22T23:00:00Z","start":"2026-02-20T23:00:00Z"}},)"
           R"("substitution":{"allowedBoolean":false}})"},
  };
  // Only the sparse case lacks AuthoredOn and falls back to kNow. In the full case, 08:30+02:00
  // plus 30 days ends on day 31 of the same month at the same time and offset. The case name is
  // printed on failure.
  for (const auto& c : cases) EXPECT_EQ(cezih::prescriptionResource(c.in, kNow).JSON(), c.want) << c.name;
}

TEST(CezihReferral, ResourceForFullAndSparseInput) {
  // specialtyOnly clears organization, service code and priority, so one case checks the specialty
  // performer, an empty coding list and the routine default.
  auto specialtyOnly = fullReferral();
  specialtyOnly.TargetOrgID = "";
  specialtyOnly.ServiceCode = "";
  specialtyOnly.Priority = "";
  struct Case {
    const char* name;
    cezih::ReferralInput in;
    std::string want;
  } cases[] = {
      // The organization beats the specialty; encounter and service type are not sent.
      {"full", fullReferral(),
       R"({"resourceType":"ServiceRequest","status":"active","intent":"order","priority":"urgent",)"
       R"("code":{"coding":[{"code":"S1","display":"MR zdjelice","system":"urn:oid:2.16.840.1.113883.4.155.50"}],"text":"MR zdjelice"},)"
       R"("subject":{"reference":"Patient/p1"},"authoredOn":"2026-03-01T08:30:00+02:00","requester":{"reference":"Practitioner/d1"},)"
       R"("performer":[{"reference":"Organization/org-7"}],)"
       R"("reasonCode":[{"coding":[{"code":"N80","display":"Endometrioza","system":"urn:oid:2.16.840.1.113883.6.3"}]}],)"
       R"("note":[{"text":"hitno"}]})"},
      {"specialty", specialtyOnly,
       R"({"resourceType":"ServiceRequest","status":"active","intent":"order","priority":"routine",)"
       R"("code":{"coding":[],"text":"MR zdjelice"},)"
       R"("subject":{"reference":"Patient/p1"},"authoredOn":"2026-03-01T08:30:00+02:00","requester":{"reference":"Practitioner/d1"},)"
       R"("performer":[{"display":"Radiologija","identifier":{"system":"urn:oid:2.16.840.1.113883.4.155.30","value":"Radiologija"}}],)"
       R"("reasonCode":[{"coding":[{"code":"N80","display":"Endometrioza","system":"urn:oid:2.16.840.1.113883.6.3"}]}],)"
       R"("note":[{"text":"hitno"}]})"},
      {"sparse", {.PatientID = "p", .PractitionerID = "d", .ServiceText = "S"},
       R"({"resourceType":"ServiceRequest","status":"active","intent":"order","priority":"routine",)"
       R"("code":{"coding":[],"text":"S"},"subject":{"reference":"Patient/p"},"authoredOn":"2026-01-01T00:00:00Z",)"
       R"("requester":{"reference":"Practitioner/d"}})"},
  };
  // Each referral is built with kNow; only the sparse case uses it.
  for (const auto& c : cases) EXPECT_EQ(cezih::referralResource(c.in, kNow).JSON(), c.want) << c.name;
}

TEST(CezihPrescription, CreatesAgainstTheStandIn) {
  auto env = Env::Get();
  // Three prescription replies used in order: a 201 with a Location header, a 200 with an empty
  // object and a 400. The single referral reply carries its id in the body.
  env.server->Script("POST", kRxPath,
                     json::array({{{"status", 201}, {"headers", {{"Location", "https://x/MedicationRequest/rx-9"}}}},
                                  {{"status", 200}, {"body", "{}"}},
                                  {{"status", 400}, {"body", "bad"}}}));
  env.server->Script("POST", kReferralPath, json::array({{{"status", 200}, {"body", R"({"id":"ref-3"})"}}}));
  auto c = client();
  auto bg = base::Context::Background();
  auto rx = c->CreatePrescription(bg, fullPrescription());
  ASSERT_TRUE(rx) << rx.error().Text();
  // The id is the rx-9 at the end of Location, and the status reported is "created", not the
  // resource's "active".
  EXPECT_EQ(rx->JSON(), R"({"prescription_id":"rx-9","status":"created"})");
  // Accepted without Location or id: the id key is still written.
  auto empty = c->CreatePrescription(bg, {.PatientID = "p", .PractitionerID = "d", .MedicationName = "X"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->JSON(), R"({"prescription_id":"","status":"created"})");
  auto refused = c->CreatePrescription(bg, fullPrescription());
  ASSERT_FALSE(refused);
  // A 400 becomes an error carrying the status and the body.
  EXPECT_EQ(refused.error().Text(), "CEZIH HTTP 400: bad");

  auto ref = c->CreateReferral(bg, fullReferral());
  ASSERT_TRUE(ref) << ref.error().Text();
  // With no Location, the referral id comes from the body's id member.
  EXPECT_EQ(ref->JSON(), R"({"referral_id":"ref-3","status":"created"})");

  auto posts = env.server->RequestsTo(kRxPath);
  ASSERT_EQ(posts.size(), 3u);
  // The posted body equals the resource built with kNow even though the client read the real
  // clock. This holds because fullPrescription sets AuthoredOn, so now is never used for it.
  EXPECT_EQ(posts[0]["body"], cezih::prescriptionResource(fullPrescription(), kNow).JSON());
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer tok-1");
  // Posts are sent with FHIR JSON as both content type and accepted type, and with the token
  // fetched from the token endpoint.
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(posts[0]["headers"]["accept"], "application/fhir+json");
  auto refPosts = env.server->RequestsTo(kReferralPath);
  ASSERT_EQ(refPosts.size(), 1u);
  EXPECT_EQ(refPosts[0]["body"], cezih::referralResource(fullReferral(), kNow).JSON());
  // All four posts share one token request, so the token is kept between calls.
  EXPECT_EQ(env.server->RequestsTo("/token").size(), 1u);

  // What is posted for full inputs is valid FHIR R4.
  EXPECT_EQ(standin::FhirSchemaErrors("[" + posts[0]["body"].get<std::string>() + "," +
                                      refPosts[0]["body"].get<std::string>() + "]"),
            "");
}

TEST(CezihPrescription, TokenFailureSendsNothing) {
  auto env = Env::Get();
  // With the token endpoint answering 503, each of the four calls fails with the token error
  // wrapped under "token: ".
  env.server->Token({{"status", 503}, {"body", "down"}});
  auto c = client();
  auto bg = base::Context::Background();
  for (auto err : {c->CreatePrescription(bg, fullPrescription()).error(), c->CreateReferral(bg, fullReferral()).error(),
                   c->ListPrescriptions(bg, "p").error(), c->ListReferrals(bg, "p").error()}) {
    EXPECT_EQ(err.Text(), "token: token HTTP 503: down");
  }
  // Four requests in all, each to the token path: no API call is made, and a failed token is not
  // kept, so every call asks again.
  EXPECT_EQ(env.server->Requests().size(), 4u);  // token requests only
  EXPECT_EQ(env.server->RequestsTo("/token").size(), 4u);
}

TEST(CezihPrescription, ListRowsAndSkippedEntries) {
  auto env = Env::Get();
  // The bundle's total says 7, but only three entries become rows. The OperationOutcome, the entry
  // with a numeric status, the one whose note list holds a string and the entry without a resource
  // are skipped silently.
  const std::string mrs = R"({"resourceType":"Bundle","total":7,"entry":[
    {"resource":{"resourceType":"MedicationRequest","id":"rx1","status":"active","authoredOn":"2026-01-02T10:00:00+01:00",
      "medicationCodeableConcept":{"text":"Folna","coding":[{"display":"ignored"}]},"dosageInstruction":[{"text":"1x1"},{"text":"2"}],
      "note":[{"text":"first"},{"text":"second"}],"requester":{"reference":"Practitioner/900"}}},
    {"resource":{"resourceType":"MedicationRequest","id":"rx2","medicationCodeableConcept":{"text":"","coding":[{"display":"D"}]},
      "requester":{"reference":"PractitionerRole/r1"}}},
    {"resource":{"resourceType":"MedicationRequest","id":"rx3","medicationCodeableConcept":{"coding":[{"display":"From coding"}]},
      "dosageInstruction":[{"text":5}],"requester":{"reference":7}}},
    {"resource":{"resourceType":"OperationOutcome","id":"oo"}},
    {"resource":{"resourceType":"MedicationRequest","id":"bad","status":5}},
    {"resource":{"resourceType":"MedicationRequest","id":"bad2","note":["text"]}},
    {"fullUrl":"no-resource"}]})";
  // The second reply, an empty object, counts as a bundle with no entries and gives an empty list,
  // not an error.
  env.server->Script("GET", kRxPath, json::array({{{"status", 200}, {"body", mrs}}, {{"status", 200}, {"body", "{}"}}}));
  auto c = client();
  auto bg = base::Context::Background();
  auto rows = c->ListPrescriptions(bg, "p/1 x&y");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 3u);
  // rx1: the text wins over the coding display, only the first dosage and note are kept, and the
  // Practitioner/ prefix is stripped.
  EXPECT_EQ((*rows)[0].JSON(), R"({"id":"rx1","medication_name":"Folna","dosage":"1x1","status":"active",)"
                               R"("authored_on":"2026-01-02T10:00:00+01:00","practitioner_id":"900","note":"first"})");
  // rx2: the empty text still wins over the coding's "D", the PractitionerRole reference keeps its
  // prefix, and a missing status and date come out as empty strings.
  EXPECT_EQ((*rows)[1].JSON(), R"({"id":"rx2","medication_name":"","status":"","authored_on":"","practitioner_id":"PractitionerRole/r1"})");
  // rx3: with no text the coding display is used, while the numeric dosage text and reference give
  // empty values that Write omits.
  EXPECT_EQ((*rows)[2].JSON(), R"({"id":"rx3","medication_name":"From coding","status":"","authored_on":""})");
  auto none = c->ListPrescriptions(bg, "p");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A full row, a row with a numeric code text and an organization performer, a MedicationRequest
  // that the referral reader drops, and a performer object that fails to read.
  const std::string srs = R"({"entry":[
    {"resource":{"resourceType":"ServiceRequest","id":"s1","status":"active","priority":"urgent","authoredOn":"2026-01-02T10:00:00Z",
      "code":{"text":"MR"},"performer":[{"display":"Radiologija"},{"display":"x"}],"note":[{"text":"n1"}]}},
    {"resource":{"resourceType":"ServiceRequest","id":"s2","code":{"text":3},"performer":[{"reference":"Organization/o"}]}},
    {"resource":{"resourceType":"MedicationRequest","id":"rx"}},
    {"resource":{"resourceType":"ServiceRequest","id":"bad","performer":{"display":"not a list"}}}]})";
  env.server->Script("GET", kReferralSearch, json::array({{{"status", 200}, {"body", srs}}}));
  auto refs = c->ListReferrals(bg, "p/1 x&y");
  ASSERT_TRUE(refs) << refs.error().Text();
  ASSERT_EQ(refs->size(), 2u);
  EXPECT_EQ((*refs)[0].JSON(), R"({"id":"s1","service_type":"MR","target_specialty":"Radiologija","priority":"urgent",)"
                               R"("status":"active","authored_on":"2026-01-02T10:00:00Z","note":"n1"})");
  // s2: the numeric code text becomes an empty service_type, and the organization performer has no
  // display, so target_specialty is left out.
  EXPECT_EQ((*refs)[1].JSON(), R"({"id":"s2","service_type":"","priority":"","status":"","authored_on":""})");

  // The patient id travels as a query component; searches carry the held token.
  auto gets = env.server->RequestsTo(kRxPath);
  ASSERT_EQ(gets.size(), 2u);
  // Escaped as a query component: slash as %2F, space as +, ampersand as %26.
  EXPECT_EQ(gets[0]["query"], "patient=p%2F1+x%26y");
  EXPECT_EQ(gets[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(gets[0]["headers"]["accept"], "application/fhir+json");
  EXPECT_EQ(env.server->RequestsTo(kReferralSearch)[0]["query"], "patient=p%2F1+x%26y");
}

TEST(CezihPrescription, SearchFailuresAreReturnedUnchanged) {
  auto env = Env::Get();
  // Unlike skipped entries, these failures fail the whole search: a non-200 status (201 included),
  // a body that is not JSON, and a resource that is not an object. Both lists report the same
  // error text.
  struct Case {
    json response;
    std::string want;
  } cases[] = {
      {{{"status", 500}, {"body", "x"}}, "CEZIH HTTP 500: x"},
      {{{"status", 201}, {"body", "{}"}}, "CEZIH HTTP 201: {}"},
      {{{"status", 200}, {"body", "<html>"}}, "parse bundle: invalid character '<' at offset 0"},
      {{{"status", 200}, {"body", R"({"entry":[{"resource":"x"}]})"}},
       "parse bundle: json: cannot unmarshal string into field resource of type map[string]interface {}"},
  };
  for (const auto& c : cases) {
    // Each case scripts the same single reply for both search paths, and each call makes a new
    // client.
    env.server->Script("GET", kRxPath, json::array({c.response}));
    env.server->Script("GET", kReferralSearch, json::array({c.response}));
    auto rx = client()->ListPrescriptions(base::Context::Background(), "p");
    ASSERT_FALSE(rx) << c.response.dump();
    EXPECT_EQ(rx.error().Text(), c.want);
    auto ref = client()->ListReferrals(base::Context::Background(), "p");
    ASSERT_FALSE(ref) << c.response.dump();
    EXPECT_EQ(ref.error().Text(), c.want);
  }
}

TEST(CezihPrescription, MockAnswersWithoutRequests) {
  auto env = Env::Get();
  auto mock = client(true);
  auto bg = base::Context::Background();
  // Taken before the calls, so the seconds in the mock id can be checked as not earlier.
  auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  auto rx = mock->CreatePrescription(bg, {.MedicationName = "Folna", .Dosage = "1x1"});
  auto ref = mock->CreateReferral(bg, {.ServiceText = "MR", .TargetSpecialty = "Radiologija"});
  ASSERT_TRUE(rx && ref);
  // The id suffix is the Unix seconds at creation, and the HZZO id uses the same number.
  auto secs = std::stoll(rx->PrescriptionID.substr(std::string("mock-rx-").size()));
  EXPECT_GE(secs, before);
  EXPECT_EQ(rx->PrescriptionID, "mock-rx-" + std::to_string(secs));
  EXPECT_EQ(rx->HZZOReceptID, "HR-RX-2026-" + std::to_string(secs));
  EXPECT_EQ(rx->Status, "active");
  EXPECT_EQ(rx->Message, "Mock e-Recept kreiran za Folna (1x1)");
  EXPECT_EQ(rx->ValidUntil, base::Timestamp::Now().Add(hours(24 * 30)).Date());
  EXPECT_TRUE(ref->ReferralID.starts_with("mock-ref-"));
  EXPECT_TRUE(ref->HZZOReferralID.starts_with("HR-UP-2026-"));
  EXPECT_EQ(ref->Message, "Mock e-Uputnica kreirana za MR (Radiologija)");
  EXPECT_EQ(ref->ValidUntil, base::Timestamp::Now().Add(hours(24 * 60)).Date());
  // The mock lists ignore the patient id, even an empty one.
  EXPECT_EQ(mock->ListPrescriptions(bg, "anyone")->size(), 2u);
  EXPECT_EQ(mock->ListReferrals(bg, "")->size(), 2u);
  // Mock mode sends no request at all, not even for a token.
  EXPECT_TRUE(env.server->Requests().empty());

  // The fixed rows, dated back from now.
  auto now = base::Timestamp::Fixed(at(2026, 6, 30, 10), hours(2));
  // now is 10:00 UTC shown at +02:00, so every row is authored at 12:00+02:00 a whole number of
  // days earlier: 30 and 90 for prescriptions, 15 and 180 for referrals.
  auto rows = cezih::mockPrescriptions(now);
  // Mock rows carry hzzo_recept_id, which rows built by mrToSummary never have.
  EXPECT_EQ(rows[0].JSON(), R"({"id":"mock-rx-1","hzzo_recept_id":"HR-RX-2026-001","medication_name":"Folna kiselina 5 mg",)"
                            R"("dosage":"1 tableta dnevno ujutro","status":"active","authored_on":"2026-05-31T12:00:00+02:00",)"
                            R"("practitioner_id":"900000001","note":"Za pripremu trudnoće, 90 dana"})");
  EXPECT_EQ(rows[1].JSON(), R"({"id":"mock-rx-2","hzzo_recept_id":"HR-RX-2026-002","medication_name":"Doxiciklin 100 mg",)"
                            R"("dosage":"1 kapsula 2× dnevno, 7 dana","status":"completed","authored_on":"2026-04-01T12:00:00+02:00",)"
                            R"("practitioner_id":"900000001","note":"Nepecificirana cervicitis"})");
  auto refs = cezih::mockReferrals(now);
  // The x delimiter is needed because the text holds a close parenthesis followed by a quote,
  // which would end an ordinary raw string.
  EXPECT_EQ(refs[0].JSON(), R"x({"id":"mock-ref-1","hzzo_referral_id":"HR-UP-2026-001","service_type":"Genetski test (NIPT)",)x"
                            R"("target_specialty":"Odjel za genetiku","priority":"routine","status":"active",)"
                            R"("authored_on":"2026-06-15T12:00:00+02:00","note":"Trudnoća 12. tjedan, NIPT screening trisomija"})");
  EXPECT_EQ(refs[1].JSON(), R"({"id":"mock-ref-2","hzzo_referral_id":"HR-UP-2026-002","service_type":"MR zdjelice",)"
                            R"("target_specialty":"Odjel za radiologiju","priority":"routine","status":"completed",)"
                            R"("authored_on":"2026-01-01T12:00:00+02:00","note":"Sumnja na endometriozu"})");
}

}  // namespace
