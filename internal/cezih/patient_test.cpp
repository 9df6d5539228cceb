/*
 * Tests the patient lookup by OIB and the coverage check of cezih::Client against the scripted
 * server of cezihtest::Env. Each test scripts the replies for a path, calls the client, and then
 * checks both the result and the requests the server recorded. Mock mode is checked to answer
 * without sending any request. LocalRFC3339Nano is checked under fixed TZ settings. Coverage
 * results are compared with checked_at blanked out, since that member holds the moment of the
 * check.
 */
#include "cezih/patient.h"

#include <gtest/gtest.h>

#include "cezih/client.h"
#include "cezih/client_testing.h"

namespace {

using nlohmann::json;
using cezihtest::Env;

const std::string kPatientPath = std::string(cezihtest::kGateway) + "/patient-registry-services/api/v1/Patient";
const std::string kCoveragePath = std::string(cezihtest::kGateway) + "/patient-registry-services/api/v1/Coverage";

// The last argument, false, makes the client send real requests; MockAnswersWithoutRequests passes
// true instead.
std::shared_ptr<cezih::Client> client(std::string api = cezihtest::kAPIBase) {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, std::move(api), false);
}

// checked_at is the time of the check: replaced here by a fixed text.
std::string withoutCheckedAt(const cezih::CoverageResult& r) {
  std::string out = r.JSON();
  const std::string key = "\"checked_at\":\"";
  // The value starts right after the key's opening quote and runs to the next quote, so
  // "checked_at":"2024-01-15T11:00:00+01:00" becomes "checked_at":"T".
  size_t from = out.find(key) + key.size();
  return out.replace(from, out.find('"', from) - from, "T");
}

TEST(CezihPatient, LookupURLAndReply) {
  auto env = Env::Get();
  env.server->Script(
      "GET", kPatientPath,
      json::array({{{"status", 200},
                    {"body", R"({"resourceType":"Bundle","total":1,"entry":[{"resource":{"resourceType":"Patient",)"
                             R"("id":"p1","active":true,"identifier":[{"value":"1","system":"s"}],"gender":"male",)"
                             R"("name":[{"given":["Ana"],"family":"A"}],"birthDate":"1990-01-02","telecom":[{}]}}]})"}}}));
  auto p = client()->GetPatientByOIB(base::Context::Background(), "12/3 4+");
  ASSERT_TRUE(p) << p.error().Text();
  // The reply's extra members (active, telecom) are dropped. Members come out in the struct's
  // order, while the keys inside each kept object come out sorted, so system comes before value.
  EXPECT_EQ(p->JSON(), R"({"resourceType":"Patient","id":"p1","identifier":[{"system":"s","value":"1"}],)"
                       R"("name":[{"family":"A","given":["Ana"]}],"birthDate":"1990-01-02","gender":"male"})");
  auto reqs = env.server->RequestsTo(kPatientPath);
  ASSERT_EQ(reqs.size(), 1u);
  // The OIB is escaped as a query value: '/' becomes %2F, the space becomes '+', and '+' becomes
  // %2B.
  EXPECT_EQ(reqs[0]["query"], "identifier=12%2F3+4%2B");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/fhir+json");
  // The lookup asks for no token, unlike the coverage check, which sends a bearer header.
  EXPECT_TRUE(env.server->RequestsTo("/token").empty());

  // The lookup joins the API base as configured: a trailing "/" stays.
  env.server->Reset();
  // The configured base ends in "/", so the request path starts with "//". A reply with total 0
  // then makes the lookup fail.
  env.server->Script("GET", "/" + kPatientPath, json::array({{{"status", 200}, {"body", "{\"total\":0}"}}}));
  auto r = client(std::string(cezihtest::kAPIBase) + "/")->GetPatientByOIB(base::Context::Background(), "9");
  ASSERT_FALSE(r);
  ASSERT_EQ(env.server->Requests().size(), 1u);
  EXPECT_EQ(env.server->Requests()[0]["raw_url"], "/" + kPatientPath + "?identifier=9");
}

TEST(CezihPatient, Failures) {
  auto env = Env::Get();
  std::string big(1000, 'z');
  // A body over 300 bytes is cut to 300 and ends in "..."; a shorter one is quoted whole.
  struct Case {
    json response;
    // In the third case the secret is masked as "***" before the cut: 295 z's, plus 3 stars, plus
    // 2 z's of the tail make the 300 bytes.
    std::string want;
  } cases[] = {
      {{{"status", 500}, {"body", big}}, "CEZIH HTTP 500: " + big.substr(0, 300) + "..."},
      {{{"status", 404}, {"body", "nope"}}, "CEZIH HTTP 404: nope"},
      // A credential across the 300-byte edge leaves no piece of itself in the text.
      {{{"status", 502}, {"body", std::string(295, 'z') + "bridge-secret" + big}},
       "CEZIH HTTP 502: " + std::string(295, 'z') + "***zz..."},
      {{{"status", 200}, {"body", R"({"entry":[{"resource":{"id":"x"}}]})"}}, "pacijent s OIB-om 777 nije pronađen"},
      {{{"status", 200}, {"body", R"({"total":1,"entry":[]})"}}, "pacijent s OIB-om 777 nije pronađen"},
      {{{"status", 200}, {"body", R"({"total":1,"entry":[{"resource":{"name":"Ana"}}]})"}},
       "parse bundle: json: cannot unmarshal string into field name of type []object"},
      {{{"status", 200}, {"body", "<html>"}}, "parse bundle: invalid character '<' at offset 0"},
  };
  // A 200 reply without a Patient entry, or with total 1 and no entries, ends as not found. A
  // mistyped member or a non-JSON body ends as a parse error.
  for (const auto& c : cases) {
    env.server->Script("GET", kPatientPath, json::array({c.response}));
    auto p = client()->GetPatientByOIB(base::Context::Background(), "777");
    ASSERT_FALSE(p) << c.response.dump();
    EXPECT_EQ(p.error().Text(), c.want);
  }
}

TEST(CezihPatient, MockAnswersWithoutRequests) {
  auto env = Env::Get();
  auto mock = cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, true);
  auto p = mock->GetPatientByOIB(base::Context::Background(), "12345678901");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->JSON(),
            R"({"resourceType":"Patient","id":"test-12345678901","identifier":[{"system":"oib","value":"12345678901"},)"
            R"({"system":"mbo","value":"900000001"}],"name":[{"family":"PACIJENTTEST01","given":["Testna"]}],)"
            R"("birthDate":"1985-06-15","gender":"female","address":[{"city":"Zagreb","country":"HR","postalCode":"10000"}]})");
  // An empty patient id still gets the active mock coverage, and notes appear because they are not
  // empty.
  auto c = mock->CheckCoverage(base::Context::Background(), "");
  ASSERT_TRUE(c);
  EXPECT_EQ(withoutCheckedAt(*c),
            R"({"active":true,"status":"active","valid_from":"2020-01-01","payor":"Hrvatski zavod za zdravstveno osiguranje",)"
            R"("payor_code":"HR-HZZO","plan_type":"Obvezno zdravstveno osiguranje",)"
            R"("notes":"Test pacijent — uvijek aktivan","checked_at":"T"})");
  // Neither mock call reaches the server.
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST(CezihCoverage, SearchOrSingleResource) {
  auto env = Env::Get();
  const std::string full =
      R"({"resourceType":"Coverage","status":"active","period":{"start":"2024-01-01","end":"2024-12-31"},)"
      R"("payor":[{"display":"HZZO","identifier":{"value":"HR-1"}},{"display":"other"}],)"
      R"("type":{"coding":[{"display":"Obvezno"},{"display":"x"}]}})";
  const std::string fullResult =
      R"({"active":true,"status":"active","valid_from":"2024-01-01","valid_to":"2024-12-31","payor":"HZZO",)"
      R"("payor_code":"HR-1","plan_type":"Obvezno","checked_at":"T"})";
  const std::string notFound =
      R"({"active":false,"status":"not-found","valid_from":"","payor":"","payor_code":"","plan_type":"",)"
      R"("notes":"Pacijent nema aktivno osiguranje u CEZIH-u","checked_at":"T"})";
  // Only the first entry of a bundle counts, and the cancelled second one is ignored. Payor, payor
  // code and plan type come from the first payor and the first coding. The empty notes and
  // valid_to are left out.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"resourceType":"Bundle","total":2,"entry":[{"resource":)" + full + R"(},{"resource":{"status":"cancelled"}}]})",
       fullResult},
      {R"({"resourceType":"Coverage","status":"active"})", notFound},
      {R"({"resourceType":"Bundle","total":0})", notFound},
      {R"({"total":1.5,"status":"Active","period":{"start":5},"payor":[{"display":1,"identifier":"x"}],"type":{"coding":[1]}})",
       R"({"active":false,"status":"Active","valid_from":"","payor":"","payor_code":"","plan_type":"","checked_at":"T"})"},
      {R"({"total":1,"entry":[{"resource":{"status":"draft"}}]})",
       R"({"active":false,"status":"draft","valid_from":"","payor":"","payor_code":"","plan_type":"","checked_at":"T"})"},
  };
  // A lone Coverage resource and a bundle with total 0 both give the not-found result. Mistyped
  // members inside period, payor and type leave their fields empty instead of failing. The
  // statuses "Active" and "draft" are reported as given, with active false.
  for (const auto& c : cases) {
    env.server->Script("GET", kCoveragePath, json::array({{{"status", 200}, {"body", c.body}}}));
    auto r = client()->CheckCoverage(base::Context::Background(), "12345678901");
    ASSERT_TRUE(r) << c.body << ": " << r.error().Text();
    EXPECT_EQ(withoutCheckedAt(*r), c.want) << c.body;
  }
  auto reqs = env.server->RequestsTo(kCoveragePath);
  // "Patient/" stays unescaped in the subject value; only the id part is escaped, as the Failures
  // test shows.
  ASSERT_EQ(reqs[0]["query"], "subject=Patient/12345678901");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/fhir+json");
}

TEST(CezihCoverage, Failures) {
  auto env = Env::Get();
  // Unlike the patient lookup, the coverage check quotes the 500-byte body whole, with no cut. A
  // total given as text fails the parse, and the non-JSON body fails at offset 1.
  struct Case {
    json response;
    std::string want;
  } cases[] = {
      {{{"status", 503}, {"body", std::string(500, 'q')}}, "CEZIH HTTP 503: " + std::string(500, 'q')},
      {{{"status", 200}, {"body", "not json"}}, "parse: invalid character 'o' at offset 1"},
      {{{"status", 200}, {"body", R"({"total":"1","status":7})"}},
       "parse: json: cannot unmarshal string into field total of type int"},
  };
  for (const auto& c : cases) {
    env.server->Script("GET", kCoveragePath, json::array({c.response}));
    auto r = client()->CheckCoverage(base::Context::Background(), "1");
    ASSERT_FALSE(r) << c.response.dump();
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // The subject value is escaped as a query component.
  env.server->Reset();
  env.server->Script("GET", kCoveragePath, json::array({{{"status", 200}, {"body", "{}"}}}));
  // An empty object is a successful reply, so only the query matters here: '/', '&' and '=' in the
  // id become %2F, %26 and %3D.
  ASSERT_TRUE(client()->CheckCoverage(base::Context::Background(), "1/2&x=3"));
  EXPECT_EQ(env.server->RequestsTo(kCoveragePath)[0]["query"], "subject=Patient/1%2F2%26x%3D3");
}

// TZ is set and re-read with tzset so that local time is Zagreb's. It is unset at the end so that
// later tests see the default zone.
TEST(CezihCoverage, CheckedAtIsLocalRFC3339WithNanoseconds) {
  using namespace std::chrono;
  ::setenv("TZ", "Europe/Zagreb", 1);
  ::tzset();
  sys_seconds base = sys_days{2024y / 1 / 15} + 10h;
  // 10:00 UTC in January is 11:00 at +01:00.
  EXPECT_EQ(cezih::LocalRFC3339Nano(base), "2024-01-15T11:00:00+01:00");
  // 120 ms gives the fraction .120000000, which is cut to .12; 5 ns keeps all nine digits.
  EXPECT_EQ(cezih::LocalRFC3339Nano(base + 120ms), "2024-01-15T11:00:00.12+01:00");
  EXPECT_EQ(cezih::LocalRFC3339Nano(base + 5ns), "2024-01-15T11:00:00.000000005+01:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Under UTC the offset is zero and is written as Z.
  EXPECT_EQ(cezih::LocalRFC3339Nano(base), "2024-01-15T10:00:00Z");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
