// The agent's start-up as a user meets it: flags, one-shot modes, configuration
// problems, logging and a clean stop on a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include <sys/stat.h>

#include "process.h"

namespace {

const char* kVersionLine = "Tamsilo Hub Bridge 0.2.0-2026-10-13\n";

class Startup : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"APPDATA", app_.Path()}, {"TZ", "UTC"}}; }
  std::string dir() const { return app_.Path() + "/TamsiloHubBridge"; }
  std::string configPath() const { return dir() + "/config.json"; }
  std::string logPath() const { return dir() + "/bridge.log"; }
  void writeConfig(const std::string& text) const { e2e::WriteFile(configPath(), text); }
  // A valid configuration whose hub is a closed loopback port, so no real hub is ever reached.
  void writeValidConfig(const std::string& extra = "") const {
    writeConfig(R"({"cloud_url":"ws://127.0.0.1:9/bridge","api_token":"secret-api-token","bridge_name":"Ordinacija",)"
                R"("role":"doctor","card_pin":"4321","cezih_client_secret":"secret-client")" + extra + "}");
  }
  e2e::TempDir app_;
};

TEST_F(Startup, OneShotModes) {
  auto r = e2e::Run({"-version"}, env());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, kVersionLine);

  r = e2e::Run({"--config", "-version"}, env());  // version wins
  EXPECT_EQ(r.out, kVersionLine);

  r = e2e::Run({"-config", "-activate", "tok"}, env());  // path wins over enrolment
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, configPath() + "\n");

  r = e2e::Run({"-config"}, {{"APPDATA", ""}, {"XDG_CONFIG_HOME", ""}, {"HOME", ""}});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "config path error: APPDATA env var not set\n");
  EXPECT_FALSE(std::filesystem::exists(dir()));
}

TEST_F(Startup, CommandLineErrorsAndHelp) {
  auto r = e2e::Run({"-bogus"}, env());
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -bogus\n", 0), 0u);
  EXPECT_NE(r.err.find("Pokreni headless (bez system tray ikone)"), std::string::npos);
  EXPECT_EQ(e2e::Run({"-mock=maybe"}, env()).code, 2);
  r = e2e::Run({"-help"}, env());
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.err.find("-activate string"), std::string::npos);
}

TEST_F(Startup, MissingAndBrokenConfiguration) {
  // An empty -activate is no enrolment: start-up goes on to the configuration.
  auto r = e2e::Run({"-activate="}, env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "Config fajl ne postoji. Aktivirajte Bridge prvi put s:\n"
            "  bridge -activate <install_token> -cloud https://app.tamsilo.hr\n");
  EXPECT_FALSE(std::filesystem::exists(logPath()));

  writeConfig("");
  r = e2e::Run({"-no-tray"}, env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Config load error: unexpected end of JSON input\n");

  writeConfig(R"({"mock_mode":"no"})");
  r = e2e::Run({"-no-tray"}, env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err.rfind("Config load error: ", 0), 0u);

  writeConfig("{}");
  r = e2e::Run({"-no-tray"}, env());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("[ERR] Config nije valjan: api_token is required\n"), std::string::npos) << r.out;
  EXPECT_NE(e2e::ReadFile(logPath()).find("Config nije valjan"), std::string::npos);
}

TEST_F(Startup, RunsUntilSignalAndStopsCleanly) {
  writeValidConfig(R"(,"mock_mode":false)");
  for (int sig : {SIGTERM, SIGINT}) {
    e2e::Process p(e2e::BridgePath(), {"-no-tray", "-mock"}, env());
    // The hub link's first line comes after signals are caught.
    ASSERT_TRUE(p.WaitForOutput("Spajanje na ws://127.0.0.1:9/bridge ...")) << p.Stdout() << p.Stderr();
    p.Signal(sig);
    auto code = p.Wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    std::string out = p.Stdout();
    const char* name = sig == SIGTERM ? "terminated" : "interrupt";
    EXPECT_NE(out.find(std::string("[INFO] Signal received: ") + name + " — shutting down\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] Bridge stopped\n"), std::string::npos);
    for (const char* line : {"[INFO] Log file: ", "[INFO] 🌉 Tamsilo Hub Bridge 0.2.0-2026-10-13 starting\n",
                             "[INFO] Bridge: Ordinacija (role=doctor)\n", "[INFO] Cloud: ws://127.0.0.1:9/bridge\n",
                             "[INFO] Mode: MOCK (development — koristi sintetičke podatke)\n"}) {
      EXPECT_NE(out.find(line), std::string::npos) << line;
    }
  }
  // Both runs appended to one log file, private to the user, holding no secret.
  std::string log = e2e::ReadFile(logPath());
  size_t first = log.find("Bridge stopped"), second = log.rfind("Bridge stopped");
  EXPECT_NE(first, second);
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const char* secret : {"secret-api-token", "4321", "secret-client"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

// The hub's and the remote signer's addresses are logged with their passwords hidden, also
// when an address does not parse.
TEST_F(Startup, AddressesAreLoggedWithoutTheirPasswords) {
  struct Case {
    const char* cloud;
    const char* signer;
  } cases[] = {
      {"ws://hub:hub-tajna@127.0.0.1:9/bridge", "https://signer:sign-tajna@127.0.0.1:9/ext"},
      {"ws://hub:hub/tajna@127.0.0.1:9/bridge", "https://signer:sign#tajna@127.0.0.1:9/ext"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(logPath());
    writeConfig(std::string(R"({"cloud_url":")") + c.cloud +
                R"(","api_token":"secret-api-token","bridge_name":"Ordinacija","extsigner_enabled":true,)"
                R"("extsigner_oib":"12345678901","extsigner_base_url":")" + c.signer + "\"}");
    e2e::Process p(e2e::BridgePath(), {"-no-tray", "-mock"}, env());
    ASSERT_TRUE(p.WaitForOutput("[WRN] WebSocket konekcija prekinuta: ")) << p.Stdout() << p.Stderr();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    const std::string log = e2e::ReadFile(logPath());
    for (const char* line : {"[INFO] Cloud: ws://hub:***@127.0.0.1:9/bridge\n",
                             "[INFO] ✅ Cloud signer (TC05) uključen — OIB 12345678901, endpoint "
                             "https://signer:***@127.0.0.1:9/ext\n",
                             "[INFO] Spajanje na ws://hub:***@127.0.0.1:9/bridge ...\n"}) {
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    EXPECT_EQ(log.find("tajna"), std::string::npos) << log;
    EXPECT_EQ(p.Stdout().find("tajna"), std::string::npos);
  }
}

TEST_F(Startup, ModeFlagsAndLogLevel) {
  writeValidConfig(R"(,"log_level":"WARN")");
  e2e::Process p(e2e::BridgePath(), {"-no-tray", "-mock", "-real"}, env());
  // At warn level the info lines are gone; the mode is real with both flags.
  // Only warnings show: the first is the failed connection to the closed hub port.
  ASSERT_TRUE(p.WaitForOutput("[WRN] WebSocket konekcija prekinuta: ")) << p.Stdout();
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_EQ(p.Stdout().find("Log file:"), std::string::npos);
  EXPECT_EQ(p.Stdout().find("Signal received"), std::string::npos);

  writeValidConfig(R"(,"log_level":"loud")");
  e2e::Process q(e2e::BridgePath(), {"-no-tray", "-mock", "-real"}, env());
  ASSERT_TRUE(q.WaitForOutput("Mode: REAL (produkcija — koristi pravu karticu i CEZIH)\n"));
  ASSERT_TRUE(q.WaitForOutput("Spajanje na "));
  q.Signal(SIGINT);
  EXPECT_EQ(q.Wait(), 0);
}

}  // namespace
