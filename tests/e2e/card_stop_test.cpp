// A stop while card-bound jobs wait for a slow card, or for one that never answers: the
// built agent signs nothing after the signal and ends within seconds. The card is the test
// PKCS#11 module over SoftHSM, slowed down or blocked in C_Sign on the signing token.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "cezih_fixture.h"
#include "extsigner/testing/standin.h"
#include "pkcs/testing/testcard.h"
#include "process.h"
#include "ws/testing/hub_peer.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;

const char* kPin = "5550123";
const std::string kConditionPath = "/services-router/gateway/health-issue-services/api/v1/$process-message";

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The times at which the module began a signature on the signing token.
std::vector<std::int64_t> signStarts(const std::string& log) {
  std::vector<std::int64_t> out;
  std::istringstream in(e2e::ReadFile(log));
  for (std::string line; std::getline(in, line);) {
    if (line.find(" sign Sign P384") != std::string::npos) out.push_back(std::stoll(line));
  }
  return out;
}

class CardStop : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = pkcs::testing::TokenSet::Get("e2e-card-stop", {"Iden RSA=rsa2048", "Sign P384=p384"}, kPin);
    auto started = e2e::StartOpenHub();
    ASSERT_TRUE(started) << started.error().Text();
    hub_ = std::move(*started);
    cezih_ = std::make_unique<standin::Standin>(set_, standin::Options{.clientCA = set_.CAPath(), .requireClientCert = true});
    cezih_->Script("POST", kConditionPath,
                   Value::array({{{"status", 200},
                                  {"body", R"({"entry":[{"resource":{"resourceType":"Condition",)"
                                           R"("identifier":[{"system":"x/identifikator-slucaja","value":"G-1"}]}}]})"}}}));
    Value card = e2e::CardConfig(kPin);
    card["pkcs11_module_path"] = pkcs::testing::kShimModule;
    e2e::WriteConfig(app_, e2e::CezihConfig(hub_->wsURL, *cezih_, set_, card));
    log_ = app_.Path() + "/shim.log";
  }

  // Starts the agent with the signing token's C_Sign slowed or blocked as `shim` asks.
  std::unique_ptr<e2e::Process> start(std::map<std::string, std::string> shim) {
    shim["SHIM_LABEL"] = "Sign";
    shim["SHIM_LOG"] = log_;
    auto p = std::make_unique<e2e::Process>(e2e::BridgePath(), std::vector<std::string>{"-no-tray"},
                                            e2e::CezihEnv(app_, set_, "Europe/Zagreb", shim));
    EXPECT_EQ(hub_->Connections(1, true, 20s).size(), 1u) << p->Stdout();
    return p;
  }

  // Sends `n` condition jobs signed on the card and waits until the first signature began.
  void sendAndWaitForASignature(int n) {
    Value jobs = Value::array();
    for (int i = 0; i < n; ++i) {
      Value params = {{"cezih_produkcija", true}, {"patient_id", "123456789"}, {"practitioner_id", "HZJZ-1"},
                      {"organization_id", "999001"}, {"code", "J06.9"}};
      jobs.push_back({{"type", "cezih.condition.create"}, {"params", params}, {"job_uuid", "j" + std::to_string(i)}});
    }
    hub_->SendJobs(jobs);
    for (int i = 0; i < 400 && signStarts(log_).empty(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(signStarts(log_).empty());
  }

  pkcs::testing::TokenSet set_;
  std::unique_ptr<ws::testing::HubPeer> hub_;
  std::unique_ptr<standin::Standin> cezih_;
  e2e::TempDir app_;
  std::string log_;
};

// Twelve jobs wait for a card that takes 1.5 s a signature: after the signal, none of the
// waiting ones signs, and the agent ends once the signature under way is done.
TEST_F(CardStop, NoSignatureBeginsAfterAStop) {
  auto bridge = start({{"SHIM_SIGN_DELAY_MS", "1500"}});
  ASSERT_NO_FATAL_FAILURE(sendAndWaitForASignature(12));
  const std::int64_t signalled = nowMillis();
  bridge->Signal(SIGTERM);
  EXPECT_EQ(bridge->Wait(10s), 0) << bridge->Stdout() << bridge->Stderr();
  for (std::int64_t t : signStarts(log_)) EXPECT_LT(t, signalled) << "a signature began after the stop";
  EXPECT_LE(signStarts(log_).size(), 2u);
  EXPECT_TRUE(cezih_->RequestsTo(kConditionPath).empty()) << "a bundle signed for an ended job was posted";
}

// A card that never returns from C_Sign: the stop abandons the call, and the agent ends.
TEST_F(CardStop, ACardThatNeverAnswersDoesNotHoldTheStop) {
  auto bridge = start({{"SHIM_SIGN_BLOCK", "1"}});
  ASSERT_NO_FATAL_FAILURE(sendAndWaitForASignature(2));
  bridge->Signal(SIGTERM);
  EXPECT_EQ(bridge->Wait(15s), 0) << bridge->Stdout() << bridge->Stderr();
  const std::string out = bridge->Stdout();
  EXPECT_NE(out.find("[WRN] Kartica ne odgovara — njen poziv je napušten, sesija ostaje otvorena do izlaska iz programa"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Bridge stopped"), std::string::npos);
  EXPECT_EQ(signStarts(log_).size(), 1u);
  EXPECT_TRUE(cezih_->RequestsTo(kConditionPath).empty());
}

}  // namespace
