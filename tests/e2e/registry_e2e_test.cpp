// The lookup and registry jobs for real: the built `bridge` without a card, the test hub
// sending one job of each kind, the CEZIH stand-in as a production host (127.0.0.1) for
// the service gateway, the identifier-service gateway and the identifier-service token.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <vector>

#include "base/json.h"
#include "extsigner/testing/standin.h"
#include "pkcs/testing/testcard.h"
#include "cezih_fixture.h"
#include "process.h"
#include "ws/testing/hub_peer.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;

const std::string kGW = "/services-router/gateway";

// A job's parameters for the production host the stand-in plays.
Value prod(Value params) {
  params["cezih_produkcija"] = true;
  return params;
}

// The agent without a card over the stand-in, with the service and identifier-service
// credentials the stand-in expects.
std::unique_ptr<e2e::Process> startBridge(const e2e::TempDir& app, const std::string& hubURL,
                                          const standin::Standin& cezih, const pkcs::testing::TokenSet& set,
                                          const std::string& logLevel) {
  e2e::WriteConfig(app, e2e::CezihConfig(hubURL, cezih, set,
                                         {{"log_level", logLevel},
                                          {"cezih_client_id", "cid-e2e"},
                                          {"cezih_client_secret", "svc-secret-e2e"},
                                          {"cezih_token_url", cezih.baseURL() + "/token"}}));
  // The identifier-service credentials and token URL go in only through the environment, and the
  // config holds none, so the /is-token body checked later must come from these variables.
  return std::make_unique<e2e::Process>(
      e2e::BridgePath(), std::vector<std::string>{"-no-tray"},
      e2e::CezihEnv(app, set, "UTC",
                    {{"CEZIH_IS_CLIENT_ID", "is-id-e2e"}, {"CEZIH_IS_CLIENT_SECRET", "is-secret-e2e"},
                     {"CEZIH_IS_TOKEN_URL", cezih.baseURL() + "/is-token"}}));
}

TEST(RegistryE2E, OneJobOfEachKind) {
  // No PIN is given and the config written by startBridge has no card settings, so the bridge runs
  // without the card.
  auto set = pkcs::testing::TokenSet::Get("e2e-registry", {"Iden RSA=rsa2048"});
  auto hubPeer = e2e::StartOpenHub();
  ASSERT_TRUE(hubPeer) << hubPeer.error().Text();
  auto& hub = *hubPeer;
  standin::Standin cezih(set);
  cezih.Token({{"client_id", "cid-e2e"}, {"client_secret", "svc-secret-e2e"}});
  // The identifier-service token has an endpoint of its own; it answers slowly, so the
  // jobs that need it wait for it together.
  cezih.Script("POST", "/is-token",
               Value::array({{{"status", 200}, {"delay_ms", 300},
                              {"body", R"({"access_token":"is-tok-e2e","expires_in":300})"}}}));
  // The single Coverage entry is active with an HZZO payor, and j0 expects exactly those values.
  cezih.Script("GET", kGW + "/patient-registry-services/api/v1/Coverage",
               Value::array({{{"status", 200},
                              {"body", R"({"total":1,"entry":[{"resource":{"resourceType":"Coverage","status":"active",)"
                                       R"("period":{"start":"2024-01-01"},"payor":[{"display":"HZZO"}]}}]})"}}}));
  // The Organization reply holds only an id, a name and a phone, and j1 expects every other field
  // as an empty string.
  cezih.Script("GET", kGW + "/mcsd/api/Organization",
               Value::array({{{"status", 200},
                              {"body", R"({"entry":[{"resource":{"id":"o1","name":"Dom zdravlja",)"
                                       R"("telecom":[{"system":"phone","value":"01 1"}]}}]})"}}}));
  cezih.Script("GET", kGW + "/mcsd/api/Practitioner",
               Value::array({{{"status", 200},
                              {"body", R"({"entry":[{"resource":{"id":"p1","name":[{"given":["Ana"],"family":"Horvat"}]}}]})"}}}));
  // Each of the three mCSD creates answers 201 with Location Type/new-Type, and the jobs are
  // expected to report new-Type as their resource_id.
  for (const char* type : {"Organization", "Practitioner", "PractitionerRole"}) {
    cezih.Script("POST", kGW + "/mcsd/api/" + type,
                 Value::array({{{"status", 201}, {"headers", {{"Location", std::string(type) + "/new-" + type}}}}}));
  }
  // Both terminology searches get one entry, so j6 and j7 each see a total of 1.
  for (const char* type : {"CodeSystem", "ValueSet"}) {
    cezih.Script("GET", kGW + "/terminology-services/api/v1/" + type,
                 Value::array({{{"status", 200}, {"body", R"({"total":1,"entry":[{"resource":{"id":"t1","url":"u"}}]})"}}}));
  }

  e2e::TempDir app;
  // Debug logging is used here so the secret checks at the end cover the most verbose output.
  auto started = startBridge(app, hub->wsURL, cezih, set, "debug");
  e2e::Process& bridge = *started;
  ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge.Stdout();

  Value jobs = Value::array({
      {{"type", "cezih.coverage.check"}, {"params", prod({{"oib", "12345678901"}})}},
      {{"type", "cezih.mcsd.find-org"}, {"params", prod({{"hzzo", "01 & 2"}})}},
      {{"type", "cezih.mcsd.find-practitioner"}, {"params", prod({{"hzjz", "HZ1"}})}},
      {{"type", "cezih.mcsd.register-org"}, {"params", prod({{"name", "Poliklinika"}, {"oib", "11111111111"}})}},
      {{"type", "cezih.mcsd.register-practitioner"},
       {"params", prod({{"given_name", "Ana"}, {"family_name", "Horvat"}, {"mbo", "123456789"}})}},
      {{"type", "cezih.mcsd.register-role"},
       {"params", prod({{"practitioner_id", "p1"}, {"organization_id", "o1"}, {"specialty_code", "1010"}})}},
      {{"type", "cezih.terminology.codesystem"}, {"params", prod({{"url", "http://x y"}, {"count", 5}})}},
      {{"type", "cezih.terminology.valueset"}, {"params", prod(Value::object())}},
  });
  // 50 jobs started together: the eight kinds and more searches.
  while (jobs.size() < 50) {
    // Each filler job searches by its own mbo, M8 up to M49, and every one is answered by the same
    // scripted Practitioner reply.
    jobs.push_back({{"type", "cezih.mcsd.find-practitioner"}, {"params", prod({{"mbo", "M" + std::to_string(jobs.size())}})}});
  }
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i]["job_uuid"] = "j" + std::to_string(i);
  hub->SendJobs(jobs);
  std::map<std::string, Value> rs;
  for (const auto& r : hub->Responses(static_cast<int>(jobs.size()), 20s)) rs[r["job_uuid"]] = r;
  ASSERT_EQ(rs.size(), jobs.size()) << bridge.Stdout();
  // All 50 jobs must succeed; a failure prints the job_uuid and the whole response.
  for (const auto& [id, r] : rs) EXPECT_EQ(r["status"], "ok") << id << ": " << r;

  EXPECT_EQ(rs["j0"]["data"]["status"], "active");
  EXPECT_EQ(rs["j0"]["data"]["payor"], "HZZO");
  EXPECT_EQ(rs["j1"]["data"], Value::parse(R"({"id":"o1","name":"Dom zdravlja","address":"","city":"","postal_code":"",)"
                                           R"("phone":"01 1","type":""})"));
  // full_name joins the given and family names with a space.
  EXPECT_EQ(rs["j2"]["data"]["full_name"], "Ana Horvat");
  EXPECT_EQ(rs["j3"]["data"], Value::parse(R"({"resource_id":"new-Organization","resource_type":"Organization","status":"created"})"));
  EXPECT_EQ(rs["j4"]["data"]["resource_id"], "new-Practitioner");
  EXPECT_EQ(rs["j5"]["data"]["resource_id"], "new-PractitionerRole");
  EXPECT_EQ(rs["j6"]["data"], Value::parse(R"({"resource_type":"CodeSystem","total":1,"entries":[{"id":"t1","url":"u",)"
                                           R"("name":"","title":"","status":""}]})"));
  EXPECT_EQ(rs["j7"]["data"]["resource_type"], "ValueSet");
  // j49, the last filler, gets the same p1 as the others.
  EXPECT_EQ(rs["j49"]["data"]["id"], "p1");
  // The count of 44 is the j2 search, the 42 filler searches and the POST from j4, which share the
  // Practitioner path.
  EXPECT_EQ(cezih.RequestsTo(kGW + "/mcsd/api/Practitioner").size(), 44u);

  // One identifier-service token for the 46 jobs that needed it, with the settings'
  // credentials; one service token for the others.
  auto isTokens = cezih.RequestsTo("/is-token");
  // A second request here would mean that jobs waiting at the same time each fetched their own
  // token.
  ASSERT_EQ(isTokens.size(), 1u);
  // The token request is a form body that takes its client credentials from the environment
  // variables startBridge set.
  EXPECT_EQ(isTokens[0]["body"], "client_id=is-id-e2e&client_secret=is-secret-e2e&grant_type=client_credentials");
  EXPECT_EQ(cezih.RequestsTo("/token").size(), 1u);
  auto org = cezih.RequestsTo(kGW + "/mcsd/api/Organization");
  ASSERT_EQ(org.size(), 2u);
  for (const auto& r : org) {
    if (r["method"] == "GET") {
      // The HZZO value is form-encoded, with spaces as + and & as %26, and the search asks for one
      // result.
      EXPECT_EQ(r["query"], "identifier=01+%26+2&_count=1");
      EXPECT_EQ(r["headers"]["authorization"], "Bearer is-tok-e2e");
    } else {
      // The Organization create uses the service token from /token, not the identifier-service
      // token.
      EXPECT_EQ(r["headers"]["authorization"], "Bearer tok-1");
    }
  }
  // _count comes before url, and url is form-encoded: the colon and slashes as %3A and %2F, and
  // the space as +.
  EXPECT_EQ(cezih.RequestsTo(kGW + "/terminology-services/api/v1/CodeSystem")[0]["query"], "_count=5&url=http%3A%2F%2Fx+y");

  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(), 0) << bridge.Stdout();
  // The log is read only after the bridge has exited, so nothing more can be written to it.
  const std::string log = e2e::ReadFile(app.Path() + "/TamsiloHubBridge/bridge.log");
  for (const char* secret : {"is-secret-e2e", "is-tok-e2e", "svc-secret-e2e"}) {
    // Neither secret nor the identifier-service token may show up in stdout or in the log file,
    // even at debug level.
    EXPECT_EQ(bridge.Stdout().find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// Replies that CEZIH answers with 200 but that report an error, or hold another kind of
// data, fail the lookup and registry jobs with the reply's own text.
TEST(RegistryE2E, SuccessRepliesThatReportErrorsFailTheJobs) {
  auto set = pkcs::testing::TokenSet::Get("e2e-registry", {"Iden RSA=rsa2048"});
  auto hubPeer = e2e::StartOpenHub();
  ASSERT_TRUE(hubPeer) << hubPeer.error().Text();
  auto& hub = *hubPeer;
  standin::Standin cezih(set);
  cezih.Token({{"client_id", "cid-e2e"}, {"client_secret", "svc-secret-e2e"}});
  // Unlike the first test this token reply has no delay, since only some of the jobs need it.
  cezih.Script("POST", "/is-token",
               Value::array({{{"status", 200}, {"body", R"({"access_token":"is-tok-e2e","expires_in":300})"}}}));
  const std::string outcome =
      R"({"issue":[{"diagnostics":"Servis nedostupan","severity":"error"}],"resourceType":"OperationOutcome"})";
  const std::string observations =
      R"({"resourceType":"Bundle","total":1,"entry":[{"resource":{"resourceType":"Observation","status":"final"}}]})";
  // The two Coverage replies are used in order: the first check gets the OperationOutcome and the
  // next gets a Bundle of Observations.
  cezih.Script("GET", kGW + "/patient-registry-services/api/v1/Coverage",
               Value::array({{{"status", 200}, {"body", outcome}}, {{"status", 200}, {"body", observations}}}));
  // A Bundle that holds an Observation instead of a Patient counts as no patient found, and j1
  // expects the not-found message.
  cezih.Script("GET", kGW + "/patient-registry-services/api/v1/Patient",
               Value::array({{{"status", 200}, {"body", observations}}}));
  cezih.Script("GET", kGW + "/mcsd/api/Organization", Value::array({{{"status", 200}, {"body", observations}}}));
  // A 200 reply with an HTML body fails the create, and the error quotes the body in full.
  cezih.Script("POST", kGW + "/mcsd/api/Organization",
               Value::array({{{"status", 200}, {"body", "<html><body>Service temporarily unavailable</body></html>"}}}));
  // The Location carries a history suffix, and j4 expects only role-7 as resource_id.
  cezih.Script("POST", kGW + "/mcsd/api/PractitionerRole",
               Value::array({{{"status", 201}, {"headers", {{"Location", "PractitionerRole/role-7/_history/3"}}}}}));
  // A Bundle whose only entry is an OperationOutcome fails the terminology job with its own
  // prefix.
  cezih.Script("GET", kGW + "/terminology-services/api/v1/CodeSystem",
               Value::array({{{"status", 200}, {"body", R"({"resourceType":"Bundle","entry":[{"resource":)" + outcome + "}]}"}}}));

  e2e::TempDir app;
  auto started = startBridge(app, hub->wsURL, cezih, set, "info");
  e2e::Process& bridge = *started;
  ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge.Stdout();

  // The coverage checks go one after the other, so each meets its own scripted reply.
  Value jobs = Value::array({
      {{"type", "cezih.coverage.check"}, {"params", prod({{"oib", "12345678901"}})}},
      {{"type", "cezih.patient.get"}, {"params", prod({{"oib", "12345678901"}})}},
      {{"type", "cezih.mcsd.find-org"}, {"params", prod({{"hzzo", "H1"}})}},
      {{"type", "cezih.mcsd.register-org"}, {"params", prod({{"name", "Poliklinika"}, {"oib", "11111111111"}})}},
      {{"type", "cezih.mcsd.register-role"},
       {"params", prod({{"practitioner_id", "p1"}, {"organization_id", "o1"}, {"specialty_code", "1010"}})}},
      {{"type", "cezih.terminology.codesystem"}, {"params", prod(Value::object())}},
  });
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i]["job_uuid"] = "j" + std::to_string(i);
  hub->SendJobs(jobs);
  std::map<std::string, Value> rs;
  for (const auto& r : hub->Responses(static_cast<int>(jobs.size()), 20s)) rs[r["job_uuid"]] = r;
  ASSERT_EQ(rs.size(), jobs.size()) << bridge.Stdout();
  // j6 is sent only after the first six have answered, so it meets the second scripted Coverage
  // reply.
  hub->SendJobs(Value::array({{{"type", "cezih.coverage.check"}, {"params", prod({{"oib", "12345678901"}})},
                               {"job_uuid", "j6"}}}));
  for (const auto& r : hub->Responses(7, 20s)) rs[r["job_uuid"]] = r;

  EXPECT_EQ(rs["j0"]["status"], "failed");
  EXPECT_EQ(rs["j0"]["error"], "CEZIH HTTP 200: " + outcome);
  EXPECT_EQ(rs["j1"]["error"], "pacijent s OIB-om 12345678901 nije pronađen");
  EXPECT_EQ(rs["j2"]["error"], "ustanova nije pronađena (HZZO H1)");
  EXPECT_EQ(rs["j3"]["error"], "CEZIH HTTP 200: <html><body>Service temporarily unavailable</body></html>");
  EXPECT_EQ(rs["j4"]["status"], "ok");
  EXPECT_EQ(rs["j4"]["data"], Value::parse(R"({"resource_id":"role-7","resource_type":"PractitionerRole","status":"created"})"));
  EXPECT_EQ(rs["j5"]["error"], "CEZIH terminology HTTP 200: " + outcome);
  EXPECT_EQ(rs["j6"]["status"], "ok");
  // A Bundle of Observations in answer to coverage is not an error: the job succeeds with status
  // not-found.
  EXPECT_EQ(rs["j6"]["data"]["status"], "not-found");

  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(), 0) << bridge.Stdout();
}

}  // namespace

// Stopped while its lookups read replies near the JSON bound, the agent exits at once and
// cleanly: no reading holds the stop back.
TEST(RegistryE2E, StopsWithinSecondsWhileReadingLargeReplies) {
  auto set = pkcs::testing::TokenSet::Get("e2e-registry", {"Iden RSA=rsa2048"});
  auto hubPeer = e2e::StartOpenHub();
  ASSERT_TRUE(hubPeer) << hubPeer.error().Text();
  auto& hub = *hubPeer;
  standin::Standin cezih(set);
  cezih.Token({{"client_id", "cid-e2e"}, {"client_secret", "svc-secret-e2e"}});
  // A 30 MiB searchset of Patients, as the bound lets through.
  std::string body = R"({"resourceType":"Bundle","type":"searchset","total":1,"entry":[)";
  // Entries are added until the body reaches 30 << 20 = 31,457,280 bytes, and the closing ]} is
  // appended after that.
  for (int i = 0; body.size() < (size_t{30} << 20); ++i) {
    body += (i ? "," : "") + std::string(R"({"resource":{"resourceType":"Patient","id":"p)") + std::to_string(i) +
            R"(","name":[{"family":"Horvat","given":["Ana"]}],"identifier":[{"system":"oib","value":"1"}]}})";
  }
  body += "]}";
  cezih.Script("GET", kGW + "/patient-registry-services/api/v1/Patient", Value::array({{{"status", 200}, {"body", body}}}));

  e2e::TempDir app;
  auto started = startBridge(app, hub->wsURL, cezih, set, "info");
  e2e::Process& bridge = *started;
  ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge.Stdout();
  Value jobs = Value::array();
  // All 24 lookups ask for the same patient and each gets the full large reply.
  for (int i = 0; i < 24; ++i) {
    jobs.push_back({{"type", "cezih.patient.get"}, {"params", prod({{"oib", "12345678901"}})}, {"job_uuid", "j" + std::to_string(i)}});
  }
  hub->SendJobs(jobs);
  // Once the first lookup has answered, the others are reading theirs.
  auto first = hub->Responses(1, 60s);
  ASSERT_GE(first.size(), 1u) << bridge.Stdout();
  EXPECT_EQ(first[0]["status"], "ok") << first[0];

  bridge.Signal(SIGTERM);
  // Wait(10s) bounds the stop: if the bridge is still running ten seconds after SIGTERM, Wait
  // gives back nothing and the check fails.
  EXPECT_EQ(bridge.Wait(10s), 0) << bridge.Stdout();
}
