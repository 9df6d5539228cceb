/*
 * Checks the Immunization payload, create and list against a scripted HTTP server, and mock mode.
 * Each server test scripts a list of replies for one method and path. Successive calls receive
 * those replies in order, and the test then inspects the recorded requests. Fixed timestamps with
 * explicit offsets keep the expected date strings exact.
 */
#include "cezih/immunization.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "cezih/client.h"
#include "cezih/client_testing.h"

namespace {

using nlohmann::json;
using cezihtest::Env;
using namespace std::chrono;

// The gateway plus the registry path that the client posts to and searches under.
const std::string kPath = std::string(cezihtest::kGateway) + "/immunization-registry/api/v1/Immunization";

// Passing mock=true builds a client that answers without sending requests.
std::shared_ptr<cezih::Client> client(bool mock = false) {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, mock);
}

// Builds a UTC instant at a whole hour. For example, at(2026, 3, 1, 7) is 2026-03-01 07:00 UTC.
sys_seconds at(int y, unsigned m, unsigned d, int h = 0) { return sys_days(year(y) / month(m) / day(d)) + hours(h); }

cezih::ImmunizationInput full() {
  return {.PatientID = "p1", .PractitionerID = "d1", .OrganizationID = "org-1", .VaccineName = "HPV Gardasil 9",
          .VaccineCode = "HPV-9", .LotNumber = "ABC123", .Manufacturer = "MSD & Co", .DoseNumber = 2, .SeriesDoses = 3,
          .OccurrenceDate = base::Timestamp::Fixed(at(2026, 3, 1, 7), hours(1)), .Site = "lijeva nadlaktica",
          .Route = "IM", .Note = "bez reakcije"};
}

TEST(CezihImmunization, ResourceForFullAndSparseInput) {
  // Used only by cases without a date: 12:00 UTC at -3h renders as 2026-05-01T09:00:00-03:00.
  const auto now = base::Timestamp::Fixed(at(2026, 5, 1, 12), -hours(3));
  struct Case {
    const char* name;
    cezih::ImmunizationInput in;
    std::string want;
  } cases[] = {
      {"full", full(),
       R"({"lotNumber":"ABC123","manufacturer":{"display":"MSD \u0026 Co"},"note":[{"text":"bez reakcije"}],)"
       R"("occurrenceDateTime":"2026-03-01T08:00:00+01:00","patient":{"reference":"Patient/p1"},)"
       R"("performer":[{"actor":{"reference":"Practitioner/d1"}}],)"
       R"("protocolApplied":[{"doseNumberPositiveInt":2,"seriesDosesPositiveInt":3}],"resourceType":"Immunization",)"
       R"("route":{"text":"IM"},"site":{"text":"lijeva nadlaktica"},"status":"completed",)"
       R"("vaccineCode":{"coding":[{"code":"HPV-9","display":"HPV Gardasil 9","system":"urn:oid:2.16.840.1.113883.4.155.42"}],"text":"HPV Gardasil 9"}})"},
      // Empty texts are still sent, doses of 0 too; no note; no date takes now in its zone.
      {"sparse", {.PatientID = "p", .PractitionerID = "d", .VaccineName = "V"},
       R"({"lotNumber":"","manufacturer":{"display":""},"occurrenceDateTime":"2026-05-01T09:00:00-03:00",)"
       R"("patient":{"reference":"Patient/p"},"performer":[{"actor":{"reference":"Practitioner/d"}}],)"
       R"("protocolApplied":[{"doseNumberPositiveInt":0,"seriesDosesPositiveInt":0}],"resourceType":"Immunization",)"
       R"("route":{"text":""},"site":{"text":""},"status":"completed",)"
       R"("vaccineCode":{"coding":[{"code":"","display":"V","system":"urn:oid:2.16.840.1.113883.4.155.42"}],"text":"V"}})"},
      {"UTC midnight", {.VaccineName = "V", .OccurrenceDate = base::Timestamp::UTC(at(2026, 3, 1))}, ""},
  };
  for (const auto& c : cases) {
    // The expected strings list keys in sorted order, which is how the marshalled resource comes
    // out.
    std::string got = base::json::Marshal(cezih::immunizationResource(c.in, now));
    // An empty want means only the date is checked: a UTC timestamp is written with a Z suffix.
    if (c.want.empty()) {
      EXPECT_NE(got.find(R"("occurrenceDateTime":"2026-03-01T00:00:00Z")"), std::string::npos) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(CezihImmunization, CreateAgainstTheStandIn) {
  auto env = Env::Get();
  // The first POST is answered with 201 and a Location header, and the second with 422 and the
  // body no.
  env.server->Script("POST", kPath,
                     json::array({{{"status", 201}, {"headers", {{"Location", "Immunization/imm-4/_history/1"}}}},
                                  {{"status", 422}, {"body", "no"}}}));
  auto c = client();
  auto r = c->CreateImmunization(base::Context::Background(), full());
  // The expected ID imm-4 is the segment after Immunization/ in the Location header. The reply
  // carries no message, so the message key is omitted from the JSON.
  ASSERT_TRUE(r) << r.error().Text();
  // The registry's own status word is not passed on: a recorded vaccination is completed.
  EXPECT_EQ(r->JSON(), R"({"immunization_id":"imm-4","status":"completed"})");
  // The second scripted reply turns into an error that carries both the status and the body.
  auto refused = c->CreateImmunization(base::Context::Background(), full());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "CEZIH HTTP 422: no");

  auto posts = env.server->RequestsTo(kPath);
  ASSERT_EQ(posts.size(), 2u);
  const std::string body = posts[0]["body"];
  // The `now` argument plays no part here because full() carries its own date, so a default
  // Timestamp rebuilds the same body.
  EXPECT_EQ(body, base::json::Marshal(cezih::immunizationResource(full(), base::Timestamp())));
  // The bearer token is issued by the token endpoint that the test environment sets up.
  EXPECT_EQ(posts[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(posts[0]["headers"]["content-type"], "application/fhir+json");
  // An empty string means the posted body passed the FHIR schema check.
  EXPECT_EQ(standin::FhirSchemaErrors(body), "");
}

TEST(CezihImmunization, ListRowsSkipOtherResourceTypes) {
  auto env = Env::Get();
  // Five entries: two Immunizations, an OperationOutcome, one entry without a type and one without
  // a resource. Only the two Immunizations become rows.
  const std::string bundle = R"({"resourceType":"Bundle","entry":[
    {"resource":{"resourceType":"Immunization","id":"i1","status":"entered-in-error","vaccineCode":{"text":"HPV","coding":[{"code":"X"}]},
      "occurrenceDateTime":"2026-01-02T10:00:00+01:00","lotNumber":"L1","manufacturer":{"display":"MSD"},
      "protocolApplied":[{"doseNumberPositiveInt":2,"seriesDosesPositiveInt":3}]}},
    {"resource":{"resourceType":"OperationOutcome","id":"oo","issue":[{"severity":"information"}]}},
    {"resource":{"resourceType":"Immunization","id":5,"status":7,"vaccineCode":"HPV","occurrenceDateTime":[],"lotNumber":{}}},
    {"resource":{"id":"no-type"}},
    {"fullUrl":"no-resource"}]})";
  // Three GETs in turn receive the bundle, then an empty object, then a 404.
  env.server->Script("GET", kPath, json::array({{{"status", 200}, {"body", bundle}}, {{"status", 200}, {"body", "{}"}},
                                                {{"status", 404}, {"body", "gone"}}}));
  auto c = client();
  auto bg = base::Context::Background();
  // The space and the slash exercise the query escaping that is checked below.
  auto rows = c->ListImmunizations(bg, "p 1/2");
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_EQ(rows->size(), 2u);
  // Dose, series, code and manufacturer are not read back: dose_number is always 0.
  EXPECT_EQ((*rows)[0].JSON(), R"({"id":"i1","vaccine_name":"HPV","occurrence_date":"2026-01-02T10:00:00+01:00",)"
                               R"("dose_number":0,"lot_number":"L1","status":"entered-in-error"})");
  // Every member of the second Immunization has the wrong type, so its texts are empty and its
  // status falls back to completed.
  EXPECT_EQ((*rows)[1].JSON(), R"({"id":"","vaccine_name":"","occurrence_date":"","dose_number":0,"status":"completed"})");
  // A reply with no entries gives an empty list, not an error.
  auto none = c->ListImmunizations(bg, "p");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(c->ListImmunizations(bg, "p").error().Text(), "CEZIH HTTP 404: gone");

  auto gets = env.server->RequestsTo(kPath);
  ASSERT_EQ(gets.size(), 3u);
  // The space is encoded as + and the slash as %2F.
  EXPECT_EQ(gets[0]["query"], "patient=p+1%2F2");
  EXPECT_EQ(gets[0]["headers"]["authorization"], "Bearer tok-1");
}

TEST(CezihImmunization, MockAnswersWithoutRequests) {
  auto env = Env::Get();
  auto mock = client(true);
  auto bg = base::Context::Background();
  // Mock mode does not need a patient or practitioner to answer.
  auto r = mock->CreateImmunization(bg, {.VaccineName = "HPV", .DoseNumber = 2});
  ASSERT_TRUE(r);
  // Only the prefix is fixed because the suffix is the current Unix time.
  EXPECT_TRUE(r->ImmunizationID.starts_with("mock-imm-")) << r->ImmunizationID;
  EXPECT_EQ(r->Status, "completed");
  EXPECT_EQ(r->Message, "Mock cjepivo registrirano: HPV (doza 2)");
  auto list = mock->ListImmunizations(bg, "whoever");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);
  // No request reached the server while in mock mode.
  EXPECT_TRUE(env.server->Requests().empty());

  // Dates are counted back from a UTC now of 2026-12-31 08:00. Going back 180, 120 and 1095 days
  // gives 2026-07-04, 2026-09-02 and 2024-01-01.
  auto rows = cezih::mockImmunizations(base::Timestamp::UTC(at(2026, 12, 31, 8)));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].JSON(), R"({"id":"mock-imm-1","vaccine_name":"HPV Gardasil 9","vaccine_code":"HPV-9",)"
                            R"("occurrence_date":"2026-07-04T08:00:00Z","dose_number":1,"series_doses":3,)"
                            R"("lot_number":"ABC123","manufacturer":"MSD","status":"completed"})");
  // The empty code and lot number are left out, while the manufacturer and a series of 3 are kept.
  EXPECT_EQ(rows[1].JSON(), R"({"id":"mock-imm-2","vaccine_name":"HPV Gardasil 9","occurrence_date":"2026-09-02T08:00:00Z",)"
                            R"("dose_number":2,"series_doses":3,"manufacturer":"MSD","status":"completed"})");
  // A series of 0 and the empty code, lot and manufacturer are all omitted. The x delimiter is
  // needed because the text contains a closing parenthesis followed by a quote.
  EXPECT_EQ(rows[2].JSON(), R"x({"id":"mock-imm-3","vaccine_name":"Tetanus + difterija (TD)",)x"
                            R"("occurrence_date":"2024-01-01T08:00:00Z","dose_number":1,"status":"completed"})");
}

}  // namespace
