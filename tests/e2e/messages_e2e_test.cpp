// Signed messages from the built agent: the test hub sends encounter, condition and
// foreign-patient jobs at once, half signed on the card (SoftHSM) and half by the remote
// signing service of the CEZIH stand-in; each message reaches CEZIH with its own job's
// signature.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "extsigner/testing/standin.h"
#include "pkcs/testing/testcard.h"
#include "cezih_fixture.h"
#include "process.h"
#include "ws/testing/hub_peer.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;

const char* kPin = "5550123";
const std::string kGW = "/services-router/gateway";

// The agent with the card and the remote signing service of a CEZIH stand-in, on an open hub.
class CloudMessagesE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = e2e::StartOpenHub();
    ASSERT_TRUE(started) << started.error().Text();
    hub = std::move(*started);
    cezih = std::make_unique<standin::Standin>(set, standin::Options{.clientCA = set.CAPath(), .requireClientCert = true});
    Value cfg = e2e::CezihConfig(hub->wsURL, *cezih, set, e2e::CardConfig(kPin));
    cfg.update(Value{{"extsigner_enabled", true}, {"extsigner_base_url", cezih->baseURL() + signerBase}});
    e2e::WriteConfig(app, cfg);
    bridge = std::make_unique<e2e::Process>(e2e::BridgePath(), std::vector<std::string>{"-no-tray"},
                                            e2e::CezihEnv(app, set, "Europe/Zagreb"));
    ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge->Stdout();
  }

  const std::string signerBase = kGW + "/extsigner/api";
  pkcs::testing::TokenSet set = pkcs::testing::TokenSet::Get("e2e-messages", {"Iden RSA=rsa2048"}, kPin);
  std::unique_ptr<ws::testing::HubPeer> hub;
  std::unique_ptr<standin::Standin> cezih;
  e2e::TempDir app;
  std::unique_ptr<e2e::Process> bridge;
};

TEST_F(CloudMessagesE2E, CardAndCloudJobsAtOnceEachSignWithTheirOwnChoice) {
  cezih->Script("POST", kGW + "/encounter-services/api/v1/$process-message",
                Value::array({{{"status", 200},
                               {"body", R"({"resourceType":"Bundle","entry":[{"resource":{"resourceType":"Encounter",)"
                                        R"("identifier":[{"system":"x/identifikator-posjete","value":"V-42"}]}}]})"}}}));
  cezih->Script("POST", kGW + "/health-issue-services/api/v1/$process-message",
                Value::array({{{"status", 200},
                               {"body", R"({"entry":[{"resource":{"resourceType":"Condition",)"
                                        R"("identifier":[{"system":"x/identifikator-slucaja","value":"G-42"}]}}]})"}}}));
  cezih->Script("POST", kGW + "/patient-registry-services/api/iti93",
                Value::array({{{"status", 422}, {"body", R"({"issue":[{"code":"ERR_FOREIGNPATIENT_1002"}]})"}}}));
  cezih->Script("GET", kGW + "/patient-registry-services/api/v1/Patient",
                Value::array({{{"status", 200}, {"body", R"({"total":1,"entry":[{"resource":{"id":"pmir-7"}}]})"}}}));

  // The practitioner confirms each remote signature only after a while, so the card's jobs
  // sign and post while the cloud jobs still wait.
  cezih->Signer({{"polls", Value::array({{{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", "sign"},
                                           {"delay_ms", 1500}}})}});

  // Job i is signed by practitioner "HZJZ-i"; odd jobs choose the cloud signer.
  const char* kinds[] = {"cezih.encounter.create", "cezih.condition.create", "cezih.pmir.foreign-patient"};
  Value jobs = Value::array();
  for (int i = 0; i < 6; ++i) {
    Value params = {{"cezih_produkcija", true}, {"patient_id", "123456789"}, {"practitioner_id", "HZJZ-" + std::to_string(i)},
                    {"organization_id", "999001"}, {"code", "J06.9"}, {"code_display", "Prehlada \"teška\""},
                    {"passport_number", "P-1"}, {"family_name", "Müller"}, {"given_name", "Anna"},
                    {"start_time", "2026-03-01T09:30:00+01:00"}};
    if (i % 2) params["signing_method"] = "cloud";
    jobs.push_back({{"type", kinds[i / 2]}, {"params", params}, {"job_uuid", "j" + std::to_string(i)}});
  }
  ASSERT_TRUE(hub->Post("/control/reset", Value::object()));
  hub->SendJobs(jobs);
  std::map<std::string, Value> rs;
  for (const auto& r : hub->Responses(6, 40s)) rs[r["job_uuid"]] = r;
  ASSERT_EQ(rs.size(), 6u) << bridge->Stdout();
  for (int i : {0, 1}) EXPECT_EQ(rs["j" + std::to_string(i)]["data"]["encounter_id"], "V-42") << rs["j" + std::to_string(i)];
  for (int i : {2, 3}) EXPECT_EQ(rs["j" + std::to_string(i)]["data"]["global_id"], "G-42") << rs["j" + std::to_string(i)];
  for (int i : {4, 5}) {
    EXPECT_EQ(rs["j" + std::to_string(i)]["data"],
              Value({{"patient_id", "pmir-7"}, {"status", "exists"}, {"message", "Stranac je već registriran u CEZIH PMIR"}}));
  }

  // The card's messages carry a JWS that jose verifies against the card's certificate; the
  // remote signer's carry what the service returned, the bundle it was given signed.
  int card = 0, cloud = 0;
  std::int64_t lastCard = 0, firstCloud = INT64_MAX;
  for (const auto& req : cezih->Requests()) {
    const std::string path = req["path"];
    const bool message = path.find("$process-message") != std::string::npos || path.ends_with("/iti93");
    if (req["method"] != "POST" || !message) continue;
    const std::string body = req["body"];
    Value b = Value::parse(body);
    std::string who = b["entry"][0]["resource"]["author"]["identifier"]["value"];
    int i = std::stoi(who.substr(5));
    EXPECT_EQ(req["client_cert"]["cn"], "Ana Anić");
    if (i % 2 == 0) {
      ++card;
      lastCard = std::max(lastCard, req["time_ms"].get<std::int64_t>());
      Value report = standin::VerifyBundleJWS(body);
      EXPECT_EQ(report["ok"], true) << who << ": " << report.dump();
      EXPECT_EQ(b["signature"]["who"]["identifier"]["value"], who);
    } else {
      ++cloud;
      firstCloud = std::min(firstCloud, req["time_ms"].get<std::int64_t>());
      EXPECT_TRUE(base::DecodeBase64Std(b["signature"]["data"].get<std::string>()).value_or("").starts_with("standin-jws.tx-"))
          << who << ": " << b["signature"];
      EXPECT_EQ(b["signature"]["who"]["identifier"]["value"], who);
    }
    if (b["entry"][1]["resource"]["resourceType"] == "Condition") {
      EXPECT_EQ(b["entry"][1]["resource"]["code"]["text"], "Prehlada \"teška\"");
    }
    if (b["entry"][1]["resource"]["resourceType"] == "Encounter") {
      EXPECT_EQ(b["entry"][1]["resource"]["period"]["start"], "2026-03-01T09:30:00+01:00");
      EXPECT_TRUE(standin::MatchesShape(b["timestamp"].get<std::string>(), "dddd-dd-ddTdd:dd:dd+dd:dd")) << b["timestamp"];
    }
  }
  EXPECT_EQ(card, 3);
  EXPECT_EQ(cloud, 3);
  EXPECT_LT(lastCard, firstCloud);
  auto submitted = cezih->RequestsTo(signerBase + "/sign");
  EXPECT_EQ(submitted.size(), 3u);
  for (const auto& s : submitted) {
    Value doc = Value::parse(*base::DecodeBase64Std(Value::parse(s["body"].get<std::string>())["documents"][0]["base64Document"].get<std::string>()));
    std::string who = doc["entry"][0]["resource"]["author"]["identifier"]["value"];
    EXPECT_EQ(std::stoi(who.substr(5)) % 2, 1) << who;
  }

  bridge->Signal(SIGTERM);
  EXPECT_EQ(bridge->Wait(), 0) << bridge->Stdout();
}

// What the remote signing service returns reaches CEZIH only when it is the bundle sent,
// signed: text, or the bundle back unsigned, fails the job with a clear error and nothing
// is posted.
TEST_F(CloudMessagesE2E, AServiceReplyThatIsNotTheSignedBundleIsNotPosted) {
  const std::string conditions = kGW + "/health-issue-services/api/v1/$process-message";
  const Value params = {{"cezih_produkcija", true}, {"patient_id", "123456789"}, {"practitioner_id", "HZJZ-1"},
                        {"organization_id", "999001"}, {"code", "J06.9"}, {"signing_method", "cloud"}};
  struct Case {
    const char* job;
    std::string signedDoc;
    std::string want;
  } cases[] = {
      {"j-text", base::Base64Std("Potpisano."),
       "sign: neispravan cloud potpis: vraćeni dokument nije JSON bundle: invalid character 'P' at offset 0 — ništa nije "
       "poslano u CEZIH"},
      {"j-unsigned", "echo", "sign: neispravan cloud potpis: vraćeni bundle nema signature.data — ništa nije poslano u CEZIH"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(hub->Post("/control/reset", Value::object()));
    cezih->Signer({{"polls", Value::array({{{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", c.signedDoc}}})}});
    hub->SendJobs(Value::array({{{"type", "cezih.condition.create"}, {"params", params}, {"job_uuid", c.job}}}));
    auto rs = hub->Responses(1, 20s);
    ASSERT_EQ(rs.size(), 1u) << bridge->Stdout();
    EXPECT_EQ(rs[0]["job_uuid"], c.job);
    EXPECT_EQ(rs[0]["error"], c.want) << rs[0];
  }
  EXPECT_EQ(cezih->RequestsTo(signerBase + "/sign").size(), 2u);
  EXPECT_TRUE(cezih->RequestsTo(conditions).empty());

  bridge->Signal(SIGTERM);
  EXPECT_EQ(bridge->Wait(), 0) << bridge->Stdout();
}

// A stop does not wait for a practitioner who never confirms: the pending remote signature
// is abandoned, the job's answer goes out failed, and the agent ends with exit code 0.
TEST(MessagesE2E, StopAbandonsAPendingCloudSignature) {
  auto set = pkcs::testing::TokenSet::Get("e2e-messages", {"Iden RSA=rsa2048"}, kPin);
  auto hub = ws::testing::HubPeer::Start();
  ASSERT_TRUE(hub) << hub.error().Text();
  ASSERT_TRUE((*hub)->Configure({{"accept_any_token", true}}));
  standin::Standin cezih(set, {.clientCA = set.CAPath(), .requireClientCert = true});
  const std::string signerBase = kGW + "/extsigner/api";
  cezih.Signer({{"polls", Value::array({{{"status", 200}, {"signatureStatus", "PENDING"}}})}});
  e2e::TempDir app;
  Value cfg = {{"cloud_url", (*hub)->wsURL}, {"api_token", "api-e2e"}, {"bridge_name", "Ordinacija"},
               {"role", "doctor"}, {"mock_mode", false}, {"log_level", "info"},
               {"pkcs11_module_path", pkcs::testing::kModule}, {"card_pin", kPin},
               {"cezih_api_base", cezih.baseURL()}, {"cezih_ca_path", set.CAPath()},
               {"extsigner_enabled", true}, {"extsigner_base_url", cezih.baseURL() + signerBase}};
  e2e::WriteFile(app.Path() + "/TamsiloHubBridge/config.json", base::json::Marshal(cfg));
  e2e::Process bridge(e2e::BridgePath(), {"-no-tray"},
                      {{"APPDATA", app.Path()}, {"SOFTHSM2_CONF", set.conf}, {"SIGN_PIN", ""}, {"https_proxy", ""},
                       {"HTTPS_PROXY", ""}, {"TZ", "Europe/Zagreb"}});
  ASSERT_EQ((*hub)->Connections(1, true, 20s).size(), 1u) << bridge.Stdout();

  Value params = {{"cezih_produkcija", true}, {"patient_id", "123456789"}, {"practitioner_id", "HZJZ-1"},
                  {"organization_id", "999001"}, {"code", "J06.9"}, {"signing_method", "cloud"}};
  (*hub)->SendJobs(Value::array({{{"type", "cezih.condition.create"}, {"params", params}, {"job_uuid", "j-stop"}}}));
  // Stop once the signature is being waited for.
  for (int i = 0; i < 200 && cezih.RequestsTo(signerBase + "/getSignedDocuments").empty(); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(cezih.RequestsTo(signerBase + "/getSignedDocuments").empty()) << bridge.Stdout();

  bridge.Signal(SIGTERM);
  // Far below the remote signature's own 150 s limit.
  EXPECT_EQ(bridge.Wait(30s), 0) << bridge.Stdout();
  EXPECT_TRUE(cezih.RequestsTo(kGW + "/health-issue-services/api/v1/$process-message").empty());
}

}  // namespace
