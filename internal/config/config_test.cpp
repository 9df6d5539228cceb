#include "config/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <csignal>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("config-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    ::setenv("APPDATA", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("APPDATA");
    std::filesystem::remove_all(root_);
  }
  std::string file() const { return (root_ / "TamsiloHubBridge" / "config.json").string(); }
  void write(const std::string& text) {
    std::filesystem::create_directories(root_ / "TamsiloHubBridge");
    std::ofstream(file()) << text;
  }
  std::string read() const {
    std::ifstream in(file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::filesystem::path root_;
};

TEST_F(ConfigTest, PathsFollowAppData) {
  EXPECT_EQ(*config::Path(), file());
  ::setenv("APPDATA", "", 1);
  ::unsetenv("XDG_CONFIG_HOME");
  std::string home = ::getenv("HOME") ? ::getenv("HOME") : "";
  ::unsetenv("HOME");
  EXPECT_EQ(config::Dir().error().Text(), "APPDATA env var not set");
  EXPECT_EQ(config::Load().error().Text(), "APPDATA env var not set");
  EXPECT_EQ(config::Defaults().Save().error().Text(), "APPDATA env var not set");
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

TEST_F(ConfigTest, MissingFileIsTheNotFoundValue) {
  auto r = config::Load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), config::ErrNotFound()));
  EXPECT_EQ(r.error().Text(), "config file not found");
}

TEST_F(ConfigTest, DecodeRules) {
  write(R"({"api_token":"t","bridge_name":"B","unknown":{"x":1},"log_level":null,"doctor_id":7})");
  auto c = config::Load();
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE(c->MockMode);
  EXPECT_EQ(c->Role, "doctor");
  EXPECT_EQ(c->LogLevel, "info");  // null keeps the default
  EXPECT_EQ(c->DoctorID, 7);
  EXPECT_TRUE(c->Validate());

  write("{}");
  EXPECT_EQ(config::Load()->Validate().error().Text(), "api_token is required");

  write(R"({"can_handle":["a"],"doctor_id":null})");
  c = config::Load();
  EXPECT_EQ(*c->CanHandle, std::vector<std::string>{"a"});  // replaces the whole default list
  EXPECT_FALSE(c->DoctorID);

  write(R"({"can_handle":null})");
  EXPECT_FALSE(config::Load()->CanHandle);

  // Bad files are load errors, never "not found".
  for (const char* bad : {"", "{", R"({"mock_mode":"yes"})", R"({"doctor_id":1.5})", R"({"role":1})", "[1]"}) {
    write(bad);
    auto r = config::Load();
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(base::Is(r.error(), config::ErrNotFound())) << bad;
  }
  write("");
  EXPECT_EQ(config::Load().error().Text(), "unexpected end of JSON input");
  std::filesystem::remove(file());
  std::filesystem::create_directory(file());
  EXPECT_EQ(config::Load().error().Text(), "read " + file() + ": Is a directory");
}

TEST_F(ConfigTest, AFileLargerThanOneMiBIsRefused) {
  const std::string fits = "{" + std::string((1 << 20) - 2, ' ') + "}";
  write(fits);
  EXPECT_TRUE(config::Load());
  write(fits + " ");
  EXPECT_EQ(config::Load().error().Text(), "read " + file() + ": larger than 1 MiB");
}

TEST_F(ConfigTest, ValidationOrderAndTexts) {
  struct Case {
    std::string cloud, token, name, role, err;
  } cases[] = {
      {"", "", "", "x", "cloud_url is required"},
      {"u", "", "", "x", "api_token is required"},
      {"u", "t", "", "x", "bridge_name is required"},
      {"u", "t", "n", "Doctor", "role must be reception, doctor, or shared"},
      {"u", "t", "n", " doctor", "role must be reception, doctor, or shared"},
      {" ", " ", " ", "shared", ""},
      {"u", "t", "n", "reception", ""},
      // A line break in the link's address would become a header of its opening request.
      {"ws://h:1/bridge\r\nX-Injected: 1", "", "", "x", "cloud_url must not contain control characters"},
      {"ws://h/b\x7f", "t", "n", "doctor", "cloud_url must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto cfg = config::Defaults();
    cfg.CloudURL = c.cloud;
    cfg.APIToken = c.token;
    cfg.BridgeName = c.name;
    cfg.Role = c.role;
    auto r = cfg.Validate();
    EXPECT_EQ(r ? "" : r.error().Text(), c.err);
  }
}

TEST_F(ConfigTest, SaveFormatIsExact) {
  auto c = config::Defaults();
  c.APIToken = "tok<&>";
  c.BridgeName = "Ordinacija \"Anić\"";
  ASSERT_TRUE(c.Save());
  std::string expected = R"({
  "cloud_url": "wss://app.tamsilo.hr/bridge",
  "api_token": "tok\u003c\u0026\u003e",
  "bridge_name": "Ordinacija \"Anić\"",
  "role": "doctor",
  "can_handle": [
    "cezih.*",
    "fiscal.*"
  ],
  "pkcs11_module_path": "C:\\Program Files\\Certilia\\CertiliaMiddleware\\pkcs11\\CertiliaPkcs11.dll",
  "vpn_mode": "on_demand",
  "vpn_host": "vpn.cezih.hr",
  "vpn_pin": "pin-sha256:C8jPeqQUhvSY3Qzqdzl+olvFSgTY8HYqrsJ4S4fJ+jQ=",
  "vpn_group": "cezih",
  "vpn_ca_path": "",
  "cezih_client_id": "",
  "cezih_client_secret": "",
  "cezih_token_url": "https://certsso.cezih.hr/auth/realms/CEZIH/protocol/openid-connect/token",
  "cezih_api_base": "https://certws2.cezih.hr:8443",
  "cezih_ca_path": "",
  "extsigner_enabled": false,
  "extsigner_base_url": "https://certpubws.cezih.hr/services-router/gateway/extsigner/api",
  "extsigner_oib": "",
  "mock_mode": true,
  "log_level": "info"
})";
  EXPECT_EQ(read(), expected);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ / "TamsiloHubBridge").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~0022u);

  // Same record, same bytes; the loaded record saves to the same bytes too.
  ASSERT_TRUE(c.Save());
  EXPECT_EQ(read(), expected);
  ASSERT_TRUE(config::Load()->Save());
  EXPECT_EQ(read(), expected);
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "TamsiloHubBridge"), {}), 1);
}

TEST_F(ConfigTest, OptionalKeys) {
  auto c = config::Defaults();
  c.DoctorID = 0;
  c.CardPIN = "1234";
  c.CanHandle = std::vector<std::string>{};
  ASSERT_TRUE(c.Save());
  std::string text = read();
  EXPECT_NE(text.find("\n  \"doctor_id\": 0,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"card_pin\": \"1234\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"can_handle\": [],\n"), std::string::npos);
  c.CanHandle.reset();
  c.DoctorID.reset();
  c.CardPIN.clear();
  ASSERT_TRUE(c.Save());
  text = read();
  EXPECT_NE(text.find("\n  \"can_handle\": null,\n"), std::string::npos);
  EXPECT_EQ(text.find("doctor_id"), std::string::npos);
  EXPECT_EQ(text.find("card_pin"), std::string::npos);
}

// Only regular files of the save's own temporary name in its own folder are stale; nothing
// is followed through a symbolic link.
TEST_F(ConfigTest, SaveRemovesItsOwnStaleTemporaryFilesOnly) {
  const std::filesystem::path dir = root_ / "TamsiloHubBridge";
  std::filesystem::create_directories(dir);
  for (const char* name : {".config.json.a1B2c3", ".config.json.ZZZZZZ"}) std::ofstream(dir / name) << "tok";
  const char* kept[] = {".config.json.abc", ".config.json.abcdefg", ".config.json.ab-c_d", "config.json.abcdef",
                        ".config.json.Dir123", ".config.json.Link12"};
  for (const char* name : kept) std::ofstream(dir / name) << "tok";
  std::filesystem::remove(dir / ".config.json.Dir123");
  std::filesystem::create_directory(dir / ".config.json.Dir123");
  std::filesystem::remove(dir / ".config.json.Link12");
  std::ofstream(root_ / "target") << "keep";
  std::filesystem::create_symlink(root_ / "target", dir / ".config.json.Link12");

  ASSERT_TRUE(config::Defaults().Save());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> want(std::begin(kept), std::end(kept));
  want.push_back("config.json");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  std::ifstream in(root_ / "target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

// A stop signal that comes during a save takes effect once the temporary file, which holds
// the API token, has been renamed or removed: none is ever left behind.
TEST_F(ConfigTest, StopDuringSaveLeavesNoTemporaryFile) {
  auto c = config::Defaults();
  c.APIToken = "secret-api-token";
  const std::filesystem::path dir = root_ / "TamsiloHubBridge";
  for (int i = 0; i < 30; ++i) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Saves over and over until the signal ends it, as the runner's settings never keep it.
      ::signal(SIGTERM, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::close(ready[0]);
      for (bool first = true;; first = false) {
        if (!c.Save()) ::_exit(2);
        if (first) [[maybe_unused]] auto n = ::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char b;
    ASSERT_EQ(::read(ready[0], &b, 1), 1);
    ::close(ready[0]);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      ASSERT_EQ(e.path().filename(), "config.json") << "round " << i;
    }
  }
  EXPECT_NE(read().find("secret-api-token"), std::string::npos);
}

TEST_F(ConfigTest, FailedSaveKeepsTheOldFile) {
  ASSERT_TRUE(config::Defaults().Save());
  std::string before = read();
  // A folder that cannot be written: the old file stays whole.
  ::chmod((root_ / "TamsiloHubBridge").c_str(), 0555);
  auto c = config::Defaults();
  c.APIToken = "new";
  auto r = c.Save();
  ::chmod((root_ / "TamsiloHubBridge").c_str(), 0755);
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  EXPECT_FALSE(r);
  EXPECT_EQ(read(), before);
}

}  // namespace
