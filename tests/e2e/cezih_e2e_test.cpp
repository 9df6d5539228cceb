// The agent talks to CEZIH for real: the built `bridge` in real mode, the test hub sending
// jobs, the CEZIH stand-in as a production host (127.0.0.1) that requires the card's
// client certificate, SoftHSM as the card.
#include <gtest/gtest.h>

#include <csignal>

#include "base/json.h"
#include "extsigner/testing/standin.h"
#include "pkcs/testing/testcard.h"
#include "cezih_fixture.h"
#include "process.h"
#include "ws/testing/hub_peer.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;

const char* kPin = "5550123";

// Each test gets its own app-data folder, an open hub, and a token set; start runs the built agent
// and stop ends it. Members are destroyed in reverse order, so bridge_ goes before hub_, set_ and
// app_.
class CezihE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The set has only the identity token and no signing token, which is why the mutual-TLS test
    // expects the warning that the signer falls back to the Iden slot.
    set_ = pkcs::testing::TokenSet::Get("e2e-cezih", {"Iden RSA=rsa2048"}, kPin);
    auto h = e2e::StartOpenHub();
    ASSERT_TRUE(h) << h.error().Text();
    hub_ = std::move(*h);
  }

  std::map<std::string, std::string> env() const {
    return e2e::CezihEnv(app_, set_, "UTC");
  }

  // Keys in `cezih` are added to the real-mode base settings or replace them, so a test can change
  // the module or the log level.
  void writeConfig(const Value& cezih) const {
    Value cfg = {{"cloud_url", hub_->wsURL}, {"api_token", "api-e2e"}, {"bridge_name", "Ordinacija"},
                 {"role", "doctor"},         {"mock_mode", false},     {"log_level", "info"},
                 {"pkcs11_module_path", pkcs::testing::kModule}};
    cfg.update(cezih);
    e2e::WriteConfig(app_, cfg);
  }

  void start() {
    bridge_ = std::make_unique<e2e::Process>(e2e::BridgePath(), std::vector<std::string>{"-no-tray"}, env());
    // Start-up counts as done only once the hub reports at least one authenticated connection
    // within 20 s.
    ASSERT_EQ(hub_->Connections(1, true, 20s).size(), 1u) << bridge_->Stdout();
  }

  // Sends the jobs and returns the responses by job_uuid.
  std::map<std::string, Value> roundTrip(Value jobs) {
    // Ids go by position, so the third job's answer is keyed "j2".
    for (size_t i = 0; i < jobs.size(); ++i) jobs[i]["job_uuid"] = "j" + std::to_string(i);
    // The reset comes before the send because a second round reuses the id "j0" and waits for only
    // as many responses as it sent.
    EXPECT_TRUE(hub_->Post("/control/reset", Value::object()));
    hub_->SendJobs(jobs);
    std::map<std::string, Value> out;
    // Waits up to 20 s for at least as many responses as jobs. A repeated job_uuid keeps the last
    // response.
    for (const auto& r : hub_->Responses(static_cast<int>(jobs.size()), 20s)) out[r["job_uuid"]] = r;
    return out;
  }

  void stop() {
    bridge_->Signal(SIGTERM);
    EXPECT_EQ(bridge_->Wait(), 0) << bridge_->Stdout();
  }

  e2e::TempDir app_;
  pkcs::testing::TokenSet set_;
  std::unique_ptr<ws::testing::HubPeer> hub_;
  std::unique_ptr<e2e::Process> bridge_;
};

TEST_F(CezihE2E, CardClientOverMutualTLS) {
  standin::Standin cezih(set_, {.clientCA = set_.CAPath(), .requireClientCert = true});
  const std::string signer = cezih.baseURL() + "/services-router/gateway/extsigner/api";
  // The API base ends in "/"; the raw_url check below shows that the request path does not get a
  // doubled slash.
  writeConfig({{"card_pin", kPin},
               {"cezih_api_base", cezih.baseURL() + "/"},
               {"cezih_ca_path", set_.CAPath()},
               {"extsigner_enabled", true},
               {"extsigner_base_url", signer}});
  start();
  std::string out = bridge_->Stdout();
  EXPECT_NE(out.find("[INFO] ✅ CEZIH card klijent kreiran (cert subject: Ana Anić)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] CEZIH klijent koristi mTLS + OIDC kroz karticu\n"), std::string::npos);
  EXPECT_NE(out.find("[WRN] Signer koristi Iden slot (Sign slot nije otvoren) — može fail-ati\n"), std::string::npos);
  EXPECT_NE(out.find("[INFO] ✅ Cloud signer (TC05) uključen — OIB 12345678901, endpoint " + signer + "\n"),
            std::string::npos);

  cezih.Script("GET", "/services-router/gateway/patient-registry-services/api/v1/Patient",
               Value::array({{{"status", 200},
                              {"body", R"({"total":1,"entry":[{"resource":{"resourceType":"Patient","id":"p1"}}]})"}}}));
  // The patient lookup asks for production explicitly; the second round below leaves the flag out.
  auto rs = roundTrip(Value::array({
      {{"type", "cezih.bridge.status"}},
      {{"type", "cezih.bridge.cardtest"}},
      {{"type", "cezih.patient.get"}, {"params", {{"oib", "12345678901"}, {"cezih_produkcija", true}}}},
  }));
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs["j0"]["data"]["card"], "present");
  EXPECT_EQ(rs["j0"]["data"]["card_cn"], "Ana Anić");
  EXPECT_EQ(rs["j0"]["data"]["cezih"], "authenticated");
  EXPECT_EQ(rs["j0"]["data"]["cezih_mode"], "real");
  EXPECT_EQ(rs["j1"]["data"]["sign_test"]["key_type"], "RSA");
  // A 2048-bit RSA key gives a 2048 / 8 = 256-byte signature.
  EXPECT_EQ(rs["j1"]["data"]["sign_test"]["signature_len"], 256);
  EXPECT_EQ(rs["j2"]["status"], "ok") << rs["j2"];
  EXPECT_EQ(rs["j2"]["data"], Value::parse(R"({"fhir":{"resourceType":"Patient","id":"p1"},"source":"cezih"})"));

  // The lookup went over TLS 1.2 with the card's certificate; the card client keeps the API
  // base without its trailing "/".
  auto reqs = cezih.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["client_cert"]["cn"], "Ana Anić");
  EXPECT_EQ(reqs[0]["tls_version"], "TLSv1.2");
  EXPECT_EQ(reqs[0]["raw_url"],
            "/services-router/gateway/patient-registry-services/api/v1/Patient?identifier=12345678901");

  // Without the switch the same job sends nothing.
  cezih.Reset();
  rs = roundTrip(Value::array({{{"type", "cezih.patient.get"}, {"params", {{"oib", "12345678901"}}}}}));
  EXPECT_EQ(rs["j0"]["status"], "failed");
  EXPECT_NE(rs["j0"]["error"].get<std::string>().find("CEZIH produkcija nije uključena za ovu kliniku"),
            std::string::npos);
  EXPECT_TRUE(cezih.Requests().empty());
  stop();
}

TEST_F(CezihE2E, ClientCredentialsWithoutCard) {
  standin::Standin cezih(set_);
  cezih.Token({{"client_id", "cid-e2e"}, {"client_secret", "very-secret-e2e"}});
  // No card_pin is set, so the agent authenticates with client credentials and has no card to take
  // an OIB from, which leads to the warning checked below.
  writeConfig({{"cezih_api_base", cezih.baseURL()},
               {"cezih_ca_path", set_.CAPath()},
               {"cezih_client_id", "cid-e2e"},
               {"cezih_client_secret", "very-secret-e2e"},
               {"cezih_token_url", cezih.baseURL() + "/token"},
               {"extsigner_enabled", true}});
  start();
  EXPECT_NE(bridge_->Stdout().find("[WRN] ExtSigner enabled ali OIB nije postavljen niti može biti izvučen iz kartice — "
                                   "TC05 neće raditi\n"),
            std::string::npos)
      << bridge_->Stdout();

  // Two status jobs, but exactly one token request, so the agent must reuse the token it fetched
  // for the second job.
  auto rs = roundTrip(Value::array({
      {{"type", "cezih.bridge.status"}, {"params", {{"cezih_produkcija", true}}}},
      {{"type", "cezih.bridge.status"}, {"params", {{"cezih_produkcija", true}}}},
  }));
  EXPECT_EQ(rs["j0"]["data"]["cezih"], "authenticated") << rs["j0"];
  EXPECT_EQ(rs["j1"]["data"]["cezih"], "authenticated") << rs["j1"];
  auto tokens = cezih.RequestsTo("/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["body"], "client_id=cid-e2e&client_secret=very-secret-e2e&grant_type=client_credentials");
  // A null client_cert shows that the token request carried no certificate.
  EXPECT_EQ(tokens[0]["client_cert"], nullptr);
  EXPECT_NE(bridge_->Stdout().find("[INFO] ✅ CEZIH OAuth2 token dohvaćen (vrijedi 300s)\n"), std::string::npos);
  stop();
  std::string log = e2e::ReadFile(app_.Path() + "/TamsiloHubBridge/bridge.log");
  // Neither the client secret nor the string "tok-1" may appear on the console or in the log file.
  for (const std::string& secret : {std::string("very-secret-e2e"), std::string("tok-1")}) {
    EXPECT_EQ(bridge_->Stdout().find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
