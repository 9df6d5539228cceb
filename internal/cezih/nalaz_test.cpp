/*
 * Tests finding registration against the scripted gateway from cezihtest::Env. It covers the LOINC
 * lookup, the exact Bundle posted and the result for a full and a sparse registration, HTTP and
 * token failures, and mock mode, which sends nothing. client() builds a fresh client on each call
 * from the test credentials and URLs.
 */
#include "cezih/nalaz.h"

#include <gtest/gtest.h>

#include "cezih/client.h"
#include "cezih/client_testing.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using cezihtest::Env;

// The document service path that the Bundle is posted to; replies are scripted and requests looked
// up by it.
const std::string kPath = std::string(cezihtest::kGateway) + "/doc-mhd-svc/api/v1/iti-65-service";

std::shared_ptr<cezih::Client> client(bool mock = false) {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, mock);
}

// Pins the local time zone while the object lives, so the defaulted date has a known offset. The
// destructor unsets TZ and calls tzset again so later code sees the default zone.
struct ZagrebTime {
  ZagrebTime() { ::setenv("TZ", "Europe/Zagreb", 1), ::tzset(); }
  ~ZagrebTime() { ::unsetenv("TZ"), ::tzset(); }
};

TEST(CezihNalaz, LoincTable) {
  struct Case {
    std::vector<std::string> keys;
    std::string code, display;
  } cases[] = {
      {{"uzv", "ultrasound", "uzv_ginekoloski", "UZV", "Ultrasound"}, "11506-3", "Ginekološki nalaz UZV"},
      {{"uzv_trudnoca", "uzv_pregnancy", "UZV_Trudnoca"}, "11525-3", "UZV pregled u trudnoći"},
      {{"papa", "cervix", "papa_test", "PAPA"}, "47527-7", "Cervikalni razmaz (PAPA)"},
      {{"kolposkopija", "colposcopy"}, "33747-0", "Kolposkopija"},
      {{"kks", "lab", "krvna_slika", "LAB"}, "58410-2", "Kompletna krvna slika"},
      {{"otpusno_pismo", "discharge"}, "18842-5", "Otpusna pisma"},
      {{"specijalisticki", "consultation"}, "11488-4", "Specijalistički pregled"},
      {{"ctg", "CTG"}, "11522-0", "Kardiotokografija (CTG)"},
      // Not trimmed, and anything unknown is a general finding.
      {{"", " uzv", "uzv ", "ctg\n", "specijalistički", "x"}, "11506-3", "Medicinski nalaz"},
  };
  // Every key of a row must give that row's code and display. The key is printed in quotes so that
  // a failure shows stray whitespace.
  for (const auto& c : cases) {
    for (const auto& k : c.keys) {
      auto [code, display] = cezih::loincForNalazType(k);
      EXPECT_EQ(code, c.code) << "'" << k << "'";
      EXPECT_EQ(display, c.display) << "'" << k << "'";
    }
  }
}

TEST(CezihNalaz, PostsTheTransactionBundle) {
  auto env = Env::Get();
  // Two scripted replies for the two posts made in this test. The first carries the ID in the
  // Location header of a 201, the second in the id of a Bundle body, as the dr-9 and b-2 results
  // show.
  env.server->Script("POST", kPath,
                     json::array({{{"status", 201}, {"headers", {{"Location", "DocumentReference/dr-9"}}}},
                                  {{"status", 200}, {"body", R"({"resourceType":"Bundle","id":"b-2"})"}}}));
  // The PDF is built with an explicit length of 12 so its embedded NUL is kept: nine bytes of
  // header text, then 0xff, 0x00 and 0x01. The title and description carry characters the posted
  // JSON must escape.
  const cezih::NalazRegistration full{
      .PatientID = "p-1", .PractitionerID = "dr-2", .OrganizationID = "org-3", .EncounterID = "enc-4",
      .NalazType = "Uzv_Trudnoca", .Title = "UZV <12. tj.>", .Description = "Nalaz & mišljenje",
      .PDFContent = std::string("%PDF-1.4\n\xff\x00\x01", 12), .Date = *base::ParseRFC3339("2026-02-03T10:20:30.5+02:00"),
      .StatusCode = "preliminary"};
  auto r = client()->RegisterNalaz(base::Context::Background(), full);
  ASSERT_TRUE(r) << r.error().Text();
  // binary_id and message are absent because the real path leaves BinaryID empty and this reply
  // carries no message.
  EXPECT_EQ(r->JSON(), R"({"document_id":"dr-9","status":"created"})");

  auto reqs = env.server->RequestsTo(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/fhir+json");
  const std::string body = reqs[0]["body"];
  EXPECT_EQ(body,
            R"({"entry":[{"fullUrl":"urn:uuid:nalaz-binary","request":{"method":"POST","url":"Binary"},)"
            R"("resource":{"contentType":"application/pdf","data":"JVBERi0xLjQK/wAB","resourceType":"Binary"}},)"
            R"({"fullUrl":"urn:uuid:nalaz-docref","request":{"method":"POST","url":"DocumentReference"},)"
            R"("resource":{"author":[{"reference":"Practitioner/dr-2"}],)"
            R"("category":[{"coding":[{"code":"clinical-note","display":"Clinical Note",)"
            R"("system":"http://hl7.org/fhir/document-classification"}]}],)"
            R"("content":[{"attachment":{"contentType":"application/pdf","size":12,"title":"UZV \u003c12. tj.\u003e",)"
            R"("url":"urn:uuid:nalaz-binary"}}],)"
            R"("context":{"encounter":[{"reference":"Encounter/enc-4"}],)"
            R"("facilityType":{"text":"Privatna ginekološka ordinacija"},"sourcePatientInfo":{"reference":"Patient/p-1"}},)"
            R"("date":"2026-02-03T10:20:30+02:00","description":"Nalaz \u0026 mišljenje","docStatus":"preliminary",)"
            R"("resourceType":"DocumentReference","status":"current","subject":{"reference":"Patient/p-1"},)"
            R"("type":{"coding":[{"code":"11525-3","display":"UZV pregled u trudnoći","system":"http://loinc.org"}]}}}],)"
            R"("resourceType":"Bundle","type":"transaction"})");
  EXPECT_EQ(standin::FhirSchemaErrors(body), "");

  // Sparse: an empty PDF, title, description and status, no encounter and no date.
  ZagrebTime tz;
  // An all-default registration: with no Date the current time in the Zagreb zone is used.
  r = client()->RegisterNalaz(base::Context::Background(), {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->JSON(), R"({"document_id":"b-2","status":"created"})");
  // at(1) is this registration's post, since the first post of the test is still recorded.
  auto b = json::parse(env.server->RequestsTo(kPath).at(1)["body"].get<std::string>());
  EXPECT_EQ(b["entry"][0]["resource"]["data"], "");
  const auto& doc = b["entry"][1]["resource"];
  EXPECT_EQ(doc["docStatus"], "final");
  EXPECT_EQ(doc["description"], "");
  EXPECT_EQ(doc["content"][0]["attachment"], json::parse(R"({"contentType":"application/pdf","size":0,"title":"",)"
                                                         R"("url":"urn:uuid:nalaz-binary"})"));
  EXPECT_EQ(doc["context"], json::parse(R"({"facilityType":{"text":"Privatna ginekološka ordinacija"},)"
                                        R"("sourcePatientInfo":{"reference":"Patient/"}})"));
  EXPECT_EQ(doc["type"]["coding"][0]["display"], "Medicinski nalaz");
  // The value depends on when the test runs, so only its shape is checked, including a numeric
  // offset rather than Z.
  EXPECT_TRUE(standin::MatchesShape(doc["date"].get<std::string>(), "dddd-dd-ddTdd:dd:dd+dd:dd")) << doc["date"];
}

TEST(CezihNalaz, Failures) {
  auto env = Env::Get();
  // The body of a 400 reply is carried into the error text.
  env.server->Script("POST", kPath, json::array({{{"status", 400}, {"body", "bad bundle"}}}));
  auto r = client()->RegisterNalaz(base::Context::Background(), {.PatientID = "p", .PDFContent = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "CEZIH HTTP 400: bad bundle");

  env.server->Reset();
  // The token endpoint is set up with another client secret, so the token request fails with 401
  // and no Bundle reaches the document path.
  env.server->Token({{"client_secret", "other"}});
  r = client()->RegisterNalaz(base::Context::Background(), {.PatientID = "p", .PDFContent = "x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(token: token HTTP 401: {"error":"invalid_client"})");
  EXPECT_TRUE(env.server->RequestsTo(kPath).empty());
}

TEST(CezihNalaz, MockAnswersWithoutRequests) {
  auto env = Env::Get();
  // Taken before the call, so the seconds embedded in the mock IDs can be checked to be no earlier
  // than this.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto r = client(true)->RegisterNalaz(base::Context::Background(),
                                       {.NalazType = "UZV", .PDFContent = std::string(2048, 'p')});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "created");
  EXPECT_EQ(r->Message, "Mock nalaz registriran (2048 bytes PDF, type=UZV)");
  ASSERT_EQ(r->DocumentID.rfind("mock-doc-", 0), 0u);
  // substr(9) skips the nine characters of "mock-doc-" and leaves the seconds value, which the
  // binary ID must share.
  EXPECT_GE(std::stoll(r->DocumentID.substr(9)), before);
  EXPECT_EQ(r->BinaryID, "mock-bin-" + r->DocumentID.substr(9));
  EXPECT_TRUE(env.server->Requests().empty());
  EXPECT_EQ(r->JSON(), R"({"document_id":")" + r->DocumentID + R"(","binary_id":")" + r->BinaryID +
                           R"x(","status":"created","message":"Mock nalaz registriran (2048 bytes PDF, type=UZV)"})x");
  // Reading the written JSON back and writing it again must give the same text, so both optional
  // keys round-trip.
  cezih::NalazResult back;
  ASSERT_TRUE(cezih::fromJSON(json::parse(r->JSON()), back));
  EXPECT_EQ(back.JSON(), r->JSON());
}

}  // namespace
