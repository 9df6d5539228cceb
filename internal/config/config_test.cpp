#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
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
