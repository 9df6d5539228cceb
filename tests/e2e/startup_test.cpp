// The agent's start-up as a user meets it: flags, one-shot modes, configuration
// problems, logging and a clean stop on a signal.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkcs/testing/testcard.h"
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

// Only a regular file is read as the configuration: a FIFO does not hold start-up, and a
// device is not read at all.
TEST_F(Startup, ConfigurationThatIsNoRegularFileIsRefused) {
  std::filesystem::create_directories(dir());
  ASSERT_EQ(::mkfifo(configPath().c_str(), 0600), 0);
  auto r = e2e::Run({"-no-tray"}, env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Config load error: read " + configPath() + ": not a regular file\n");
  std::filesystem::remove(configPath());
  std::filesystem::create_symlink("/dev/zero", configPath());
  r = e2e::Run({"-no-tray"}, env());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Config load error: read " + configPath() + ": not a regular file\n");
}

// Waits until `pid` has its own handler for SIGTERM: from then on the agent promises a clean stop.
bool waitUntilCatching(pid_t pid) {
  for (int i = 0; i < 20000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("SigCgt:") && (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1) & 1)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// A stop while start-up is under way ends the agent as a stop of the run does: exit 0, the
// signal's line and "Bridge stopped" last, on the console and in the log, and no link. Each
// phase is held at a FIFO that the agent opens there, until the signal has been sent: the
// log file, the card's module, the card's token configuration (the card then opens, and is
// closed on the way out).
TEST_F(Startup, StopDuringStartUpEndsCleanly) {
  const char* kPin = "80417263";
  const auto set = pkcs::testing::TokenSet::Get("e2e-card", {"Iden RSA=rsa2048", "Sign P384=p384"}, kPin);
  const std::string held = app_.Path() + "/held";
  struct Phase {
    const char* name;
    bool card;
    std::string logFile, module, softhsmConf;
    const char* shown;  // a line the phase must show
  } phases[] = {
      {"log file", false, held, pkcs::testing::kModule, set.conf, ""},
      {"card module", true, logPath(), held, set.conf,
       "[WRN] Smart card inicijalizacija nije uspjela: failed to load PKCS#11 module: "},
      {"card token", true, logPath(), pkcs::testing::kModule, held, "[INFO] ✅ Sign slot otvoren za JWS potpise\n"},
  };
  for (const auto& ph : phases) {
    std::filesystem::remove(logPath());
    std::filesystem::remove(held);
    ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
    writeConfig(std::string(R"({"cloud_url":"ws://127.0.0.1:9/bridge","api_token":"secret-api-token",)") +
                R"("bridge_name":"Ordinacija","log_level":"debug","card_pin":")" + kPin +
                R"(","pkcs11_module_path":")" + ph.module + R"(","mock_mode":)" + (ph.card ? "false" : "true") + "}");
    if (ph.logFile == held) std::filesystem::create_symlink(held, logPath());
    auto e = env();
    e["SOFTHSM2_CONF"] = ph.softhsmConf;
    e["SIGN_PIN"] = "";
    e2e::Process p(e2e::BridgePath(), {"-no-tray"}, e);
    if (ph.card) {
      ASSERT_TRUE(p.WaitForOutput("[DBG] Loading PKCS#11 module: ")) << ph.name << "\n" << p.Stdout() << p.Stderr();
    } else {
      ASSERT_TRUE(waitUntilCatching(p.pid())) << ph.name;
    }
    p.Signal(SIGTERM);
    std::string log;
    if (ph.logFile == held) {
      // The log file's opening waits for this reader; the signal is reported once it is open.
      int fd = ::open(held.c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      char buf[4096];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
      ::close(fd);
    } else {
      ASSERT_TRUE(p.WaitForOutput("[INFO] Signal received: terminated — shutting down\n")) << ph.name << "\n" << p.Stdout();
      if (ph.module == held) {
        ::close(::open(held.c_str(), O_WRONLY));  // an empty module: loading fails
      } else {
        e2e::WriteFile(held, e2e::ReadFile(set.conf));
      }
    }
    EXPECT_EQ(p.Wait(), 0) << ph.name << "\n" << p.Stdout() << p.Stderr();
    if (ph.logFile != held) log = e2e::ReadFile(logPath());
    for (const std::string& out : {p.Stdout(), log}) {
      EXPECT_NE(out.find("[INFO] Signal received: terminated — shutting down\n"), std::string::npos) << ph.name << "\n" << out;
      EXPECT_TRUE(out.ends_with("[INFO] Bridge stopped\n")) << ph.name << "\n" << out;
      EXPECT_EQ(out.find("Spajanje na"), std::string::npos) << ph.name << "\n" << out;
      EXPECT_NE(out.find(ph.shown), std::string::npos) << ph.name << "\n" << out;
    }
  }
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
