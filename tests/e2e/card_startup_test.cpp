// The agent opens the practitioner's card at start-up in real mode: both slots with the
// configured PIN, or, with a wrong PIN, two warnings and a run without a card.
#include <gtest/gtest.h>

#include <csignal>
#include <sstream>

#include "pkcs/testing/testcard.h"
#include "process.h"

namespace {

const char* kPin = "80417263";

class CardStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    set_ = pkcs::testing::TokenSet::Get("e2e-card", {"Iden RSA=rsa2048", "Sign P384=p384"}, kPin);
  }
  std::map<std::string, std::string> env() const {
    return {{"APPDATA", app_.Path()}, {"SOFTHSM2_CONF", set_.conf}, {"SIGN_PIN", ""}};
  }
  std::string logPath() const { return app_.Path() + "/TamsiloHubBridge/bridge.log"; }
  // Real mode, a hub on a closed loopback port, the SoftHSM module as the vendor's module.
  void writeConfig(const std::string& pin, bool mock = false) const {
    e2e::WriteFile(app_.Path() + "/TamsiloHubBridge/config.json",
                   R"({"cloud_url":"ws://127.0.0.1:9/bridge","api_token":"secret-api-token","bridge_name":"Ordinacija",)"
                   R"("role":"doctor","log_level":"debug","card_pin":")" +
                       pin + R"(","pkcs11_module_path":")" + pkcs::testing::kModule + R"(","mock_mode":)" +
                       (mock ? "true" : "false") + "}");
  }
  // Stops the agent with a signal and expects a clean exit.
  void stop(e2e::Process& p) {
    // The hub link's first line comes after signals are caught.
    ASSERT_TRUE(p.WaitForOutput("Spajanje na ")) << p.Stdout();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0) << p.Stdout() << p.Stderr();
  }
  e2e::TempDir app_;
  pkcs::testing::TokenSet set_;
};

TEST_F(CardStartup, RealModeOpensBothSlots) {
  writeConfig(kPin);
  e2e::Process p(e2e::BridgePath(), {"-no-tray"}, env());
  ASSERT_TRUE(p.WaitForOutput("✅ Sign slot otvoren za JWS potpise")) << p.Stdout() << p.Stderr();
  std::string out = p.Stdout();
  EXPECT_NE(out.find("[INFO] ✅ Smart card otvorena: Ana Anić"), std::string::npos);
  EXPECT_NE(out.find("[DBG] Loading PKCS#11 module: " + std::string(pkcs::testing::kModule)), std::string::npos);
  EXPECT_LT(out.find("Smart card otvorena"), out.find("Sign slot otvoren: "));
  stop(p);
  std::string log = e2e::ReadFile(logPath());
  EXPECT_NE(log.find("✅ Sign slot otvoren za JWS potpise"), std::string::npos);
  EXPECT_EQ(log.find(kPin), std::string::npos) << "the PIN reached the log";
  EXPECT_EQ(p.Stdout().find(kPin), std::string::npos) << "the PIN reached the console";
}

TEST_F(CardStartup, WrongPinWarnsAndRunsWithoutCard) {
  writeConfig("11112222");
  e2e::Process p(e2e::BridgePath(), {"-no-tray"}, env());
  ASSERT_TRUE(p.WaitForOutput("[WRN] Bridge će raditi BEZ kartice — neki jobovi neće raditi")) << p.Stdout();
  EXPECT_NE(p.Stdout().find("[WRN] Smart card inicijalizacija nije uspjela: Login (PIN): pkcs11: 0xA0: "
                            "CKR_PIN_INCORRECT"),
            std::string::npos);
  EXPECT_FALSE(p.Wait(std::chrono::milliseconds(500))) << "the agent keeps running";
  stop(p);
  EXPECT_EQ(p.Stdout().find("11112222"), std::string::npos);
}

// A card whose signing token has a PIN of its own: SIGN_PIN opens it at start, and neither
// token sees a login with a wrong PIN.
TEST_F(CardStartup, SignPinOpensASigningTokenWithItsOwnPin) {
  const std::string signPin = "24681357";
  auto set = pkcs::testing::TokenSet::Get("e2e-card-two-pins", {"Iden RSA=rsa2048", "Sign P384=p384,pin=" + signPin}, kPin);
  e2e::WriteFile(app_.Path() + "/TamsiloHubBridge/config.json",
                 R"({"cloud_url":"ws://127.0.0.1:9/bridge","api_token":"secret-api-token","bridge_name":"Ordinacija",)"
                 R"("role":"doctor","log_level":"debug","card_pin":")" +
                     std::string(kPin) + R"(","pkcs11_module_path":")" + pkcs::testing::kShimModule +
                     R"(","mock_mode":false})");
  const std::string shimLog = app_.Path() + "/shim.log";
  e2e::Process p(e2e::BridgePath(), {"-no-tray"},
                 {{"APPDATA", app_.Path()}, {"SOFTHSM2_CONF", set.conf}, {"SIGN_PIN", signPin}, {"SHIM_LOG", shimLog}});
  ASSERT_TRUE(p.WaitForOutput("✅ Sign slot otvoren za JWS potpise")) << p.Stdout() << p.Stderr();
  stop(p);
  std::string logins;
  std::istringstream in(e2e::ReadFile(shimLog));
  for (std::string line; std::getline(in, line);) logins += line.substr(line.find(' ') + 1) + "\n";
  EXPECT_EQ(logins, "login Iden RSA\nlogin Sign P384\n");
  EXPECT_EQ(p.Stdout().find(signPin), std::string::npos) << "the PIN reached the console";
}

TEST_F(CardStartup, MockModeOpensNoCard) {
  writeConfig(kPin, true);
  e2e::Process p(e2e::BridgePath(), {"-no-tray"}, env());
  ASSERT_TRUE(p.WaitForOutput("Mode: MOCK")) << p.Stdout();
  EXPECT_FALSE(p.Wait(std::chrono::milliseconds(500)));
  stop(p);
  EXPECT_EQ(p.Stdout().find("PKCS#11"), std::string::npos);
  EXPECT_EQ(p.Stdout().find("Smart card"), std::string::npos);
}

}  // namespace
