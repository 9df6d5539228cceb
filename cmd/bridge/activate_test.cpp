#include "activate.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "config/config.h"
#include "http/testpeer.h"
#include "platform/platform.h"

namespace bridge {
namespace {

namespace fs = std::filesystem;
using http::testpeer::Server;
using http::testpeer::TestPKI;

const char* kPath = "/api/bridge-public/activate";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ActivateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hub = new Server(); }
  static void TearDownTestSuite() {
    delete hub;
    hub = nullptr;
  }

  void SetUp() override {
    char tmpl[] = "/tmp/bridge-activate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    appdata = tmpl;
    setenv("APPDATA", appdata.c_str(), 1);
    // The hub's certificate is issued by the test CA, which stands in for the system's roots.
    setenv("SSL_CERT_FILE", TestPKI().caCert.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    fs::remove_all(appdata);
  }

  // An earlier configuration with settings of its own.
  std::string writeOldConfig() {
    config::Config old = config::Defaults();
    old.CloudURL = "wss://old.example/ws";
    old.APIToken = "old-token";
    old.CardPIN = "1234";
    old.CEZIHClientSecret = "s3cret";
    old.MockMode = false;
    old.DoctorID = 99;
    EXPECT_TRUE(old.Save());
    return readAll(*config::Path());
  }

  base::Result<> run(const std::string& token, const std::string& url) {
    out.str("");
    return activate(token, url, out);
  }

  static Server* hub;
  std::string appdata;
  std::ostringstream out;
};
Server* ActivateTest::hub = nullptr;

TEST_F(ActivateTest, FailuresLeaveTheConfigurationAlone) {
  int closedPort;
  {
    Server gone;
    closedPort = gone.Port();
  }
  const std::string closed = fmt::format("https://127.0.0.1:{}", closedPort);
  struct Case {
    const char* name;
    std::string url;
    int status;  // 0: no canned reply
    std::string reply;
    std::string want;  // exact text, or a prefix when it ends with "…"
  } cases[] = {
      {"no URL", "", 0, "", "-cloud URL je obavezan (npr. https://app.tamsilo.hr)"},
      {"malformed URL", "https://a b", 0, "",
       R"(parse "https://a b/api/bridge-public/activate": invalid character " " in host name)"},
      {"unreachable", closed, 0, "",
       "HTTP error: Post \"" + closed + "/api/bridge-public/activate\": …"},
      // A password in the hub's address is hidden, whether the address parses or not.
      {"malformed URL with a password", "https://ops:tajna@a:b", 0, "",
       R"(parse "https://ops:***@a:b/api/bridge-public/activate": invalid port ":b" after host)"},
      {"unreachable with a password", fmt::format("https://ops:tajna@127.0.0.1:{}", closedPort), 0, "",
       fmt::format("HTTP error: Post \"https://ops:***@127.0.0.1:{}/api/bridge-public/activate\": …", closedPort)},
      {"201", hub->URL(), 201, "created", "HTTP 201: created"},
      {"204", hub->URL(), 204, "", "HTTP 204: "},
      {"500", hub->URL(), 500, "{\"error\":\"boom\"}", "HTTP 500: {\"error\":\"boom\"}"},
      {"not JSON", hub->URL(), 200, "<html>", "invalid response: <html>"},
      // No token of the reply reaches the console.
      {"wrong type", hub->URL(), 200, R"({"ok":true,"api_token":"tok-7","bridge_id":"7","note":"was tok-7"})",
       R"(invalid response: {"ok":true,"api_token":"***","bridge_id":"7","note":"was ***"})"},
      {"fractional id", hub->URL(), 200, R"({"ok":true, "api_token" : "t\"k","doctor_id":1.5})",
       R"(invalid response: {"ok":true, "api_token" : "***","doctor_id":1.5})"},
      {"cut short", hub->URL(), 200, R"({"ok":true,"API_Token":"tok-8)", R"(invalid response: {"ok":true,"API_Token":"***)"},
      {"token not a string", hub->URL(), 200, R"({"ok":true,"api_token":{"v":["tok-9",{"w":1}],"u":"}"},"role":"x"})",
       R"(invalid response: {"ok":true,"api_token":***,"role":"x"})"},
      {"500 with tokens", hub->URL(), 500, R"({"refresh_token":"r-1","api_token":123})",
       R"(HTTP 500: {"refresh_token":"***","api_token":***})"},
      {"refused naming its token", hub->URL(), 200, R"({"ok":false,"api_token":"tok-10","error":"tok-10 revoked"})",
       "activation rejected: *** revoked"},
      {"array", hub->URL(), 200, "[]", "invalid response: []"},
      // A long reply is cut after its tokens are hidden, so no piece of one shows at the cut.
      {"long 500", hub->URL(), 500, R"({"api_token":")" + std::string(2100, 't') + R"("})",
       R"(HTTP 500: {"api_token":"***"})"},
      {"long 502", hub->URL(), 502, std::string(2001, 'e'), "HTTP 502: " + std::string(200, 'e') + "… (2001 bytes)"},
      {"long not JSON", hub->URL(), 200, "<" + std::string(3000, 'h'), "invalid response: <" + std::string(199, 'h') + "… (3001 bytes)"},
      {"refused", hub->URL(), 200, R"({"ok":false,"api_token":"t","error":"token istekao"})",
       "activation rejected: token istekao"},
      {"ok without token", hub->URL(), 200, R"({"ok":true,"api_token":""})", "activation rejected: "},
      {"null reply", hub->URL(), 200, "null", "activation rejected: "},
  };
  const std::string before = writeOldConfig();
  for (const auto& c : cases) {
    if (c.status != 0) hub->Route(kPath, c.status, c.reply);
    auto r = run("thbi_token", c.url);
    ASSERT_FALSE(r) << c.name;
    if (c.want.ends_with("…")) {
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_TRUE(r.error().Text().starts_with(prefix)) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
    EXPECT_EQ(readAll(*config::Path()), before) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
}

TEST_F(ActivateTest, TLSIsVerifiedAgainstTheSystemRoots) {
  unsetenv("SSL_CERT_FILE");
  hub->Route(kPath, 200, R"({"ok":true,"api_token":"t"})");
  size_t before = hub->Requests().size();
  auto r = run("thbi_token", hub->URL());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("HTTP error: Post \"" + hub->URL(kPath) + "\": SSL certificate problem"))
      << r.error().Text();
  EXPECT_EQ(hub->Requests().size(), before);
  EXPECT_FALSE(fs::exists(*config::Path()));
}

TEST_F(ActivateTest, EnrolsAndReplacesTheWholeConfiguration) {
  writeOldConfig();
  hub->Route(kPath, 200,
             R"({"ok":true,"api_token":"tok-1","bridge_id":7,"bridge_name":"Ordinacija Anić","role":"doctor",)"
             R"("doctor_id":12,"org_id":3,"cloud_url":"wss://hub.example/ws","extra":{"ignored":true}})");
  // A token with a quote, a backslash and characters the writer escapes arrives intact;
  // trailing slashes of the base URL are dropped.
  const std::string token = "thbi_a\"b\\c<d>&é";
  auto r = run(token, hub->URL("///"));
  ASSERT_TRUE(r) << r.error().Text();

  auto seen = hub->Requests().back();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["url"], kPath);
  EXPECT_EQ(seen["headers"]["content-type"], "application/json");
  EXPECT_EQ(seen["body"], "{\"install_token\":\"thbi_a\\\"b\\\\c\\u003cd\\u003e\\u0026é\",\"hostname\":\"" +
                              platform::Hostname() + "\"}");
  EXPECT_EQ(nlohmann::json::parse(seen["body"].get<std::string>())["install_token"], token);

  EXPECT_EQ(out.str(), "Bridge ID: 7\nBridge name: Ordinacija Anić\nRole: doctor\nOrg ID: 3\nConfig saved: " +
                           *config::Path() + "\n");

  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  config::Config want = config::Defaults();
  want.APIToken = "tok-1";
  want.BridgeName = "Ordinacija Anić";
  want.Role = "doctor";
  want.DoctorID = 12;
  want.CloudURL = "wss://hub.example/ws";
  EXPECT_EQ(cfg->Marshal(), want.Marshal()) << "card PIN, secrets and mock mode are back at their defaults";
}

TEST_F(ActivateTest, NullDoctorIsSavedWithoutTheKey) {
  writeOldConfig();
  hub->Route(kPath, 200,
             R"({"ok":true,"api_token":"tok-2","doctor_id":null,"bridge_name":"B","role":"shared","cloud_url":"ws://h/b"})");
  ASSERT_TRUE(run("thbi_token", hub->URL()));
  EXPECT_EQ(out.str(), "Bridge ID: 0\nBridge name: B\nRole: shared\nOrg ID: 0\nConfig saved: " + *config::Path() + "\n");
  auto cfg = config::Load();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->APIToken, "tok-2");
  EXPECT_FALSE(cfg->DoctorID.has_value());
  EXPECT_EQ(readAll(*config::Path()).find("doctor_id"), std::string::npos);
}

// A reply that would make a configuration start-up refuses fails enrolment and keeps the
// working configuration, with nothing printed and no temporary file left.
TEST_F(ActivateTest, RepliesThatStartUpWouldRefuseAreNotSaved) {
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {R"({"ok":true,"api_token":"tok-5","bridge_name":"B","role":"doctor"})",
       "invalid configuration from the hub: cloud_url is required"},
      {R"({"ok":true,"api_token":"tok-5","role":"doctor","cloud_url":"wss://hub.example/ws"})",
       "invalid configuration from the hub: bridge_name is required"},
      {R"({"ok":true,"api_token":"tok-5","bridge_name":"B","role":"admin","cloud_url":"wss://hub.example/ws"})",
       "invalid configuration from the hub: role must be reception, doctor, or shared"},
      {R"({"ok":true,"api_token":"tok-5","bridge_name":"B","cloud_url":"wss://hub.example/ws"})",
       "invalid configuration from the hub: role must be reception, doctor, or shared"},
      // A line break in the link's address would become a header of its opening request.
      {R"({"ok":true,"api_token":"tok-5","bridge_name":"B","role":"doctor","cloud_url":"ws://h:1/bridge\r\nX-Injected: 1"})",
       "invalid configuration from the hub: cloud_url must not contain control characters"},
  };
  const std::string before = writeOldConfig();
  for (const auto& c : cases) {
    hub->Route(kPath, 200, c.reply);
    auto r = run("thbi_token", hub->URL());
    ASSERT_FALSE(r) << c.reply;
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_EQ(readAll(*config::Path()), before) << c.reply;
    EXPECT_EQ(out.str(), "") << c.reply;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(*config::Path()).parent_path()), {}), 1);
}

// Text of the hub reaches the console with the installation token blanked, cut as the
// logger cuts values, and with its control characters escaped.
TEST_F(ActivateTest, HubTextIsShownSafely) {
  const std::string token = "thbi_S3cretInstall";
  const std::string big(1 << 20, 'x');
  struct Case {
    int status;
    std::string reply, want;
  } cases[] = {
      {500, "invalid install token thbi_S3cretInstall", "HTTP 500: invalid install token ***"},
      {403, R"({"detail":"unknown thbi_S3cretInstall"})", R"(HTTP 403: {"detail":"unknown ***"})"},
      {200, R"({"ok":false,"error":"token thbi_S3cretInstall revoked"})", "activation rejected: token *** revoked"},
      {500, "\x1b]0;pwned\x07\r\xe2\x9c\x85 Bridge aktiviran", "HTTP 500: \\x1b]0;pwned\\x07\\r✅ Bridge aktiviran"},
      {200, "\x1b[2J<html>", "invalid response: \\x1b[2J<html>"},
      {200, R"({"ok":false,"error":"ne\n✅ Bridge aktiviran"})", "activation rejected: ne\\n✅ Bridge aktiviran"},
      {500, big, "HTTP 500: " + std::string(200, 'x') + "… (1048576 bytes)"},
  };
  for (const auto& c : cases) {
    hub->Route(kPath, c.status, c.reply);
    auto r = run(token, hub->URL());
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // Also where the hub puts it in an address that a transport error names.
  hub->Route(kPath, 308, "", {{"Location", "/loop?t=thbi_S3cretInstall"}});
  hub->Route("/loop", 308, "", {{"Location", "/loop?t=thbi_S3cretInstall"}});
  auto r = run(token, hub->URL());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "HTTP error: Post \"/loop?t=***\": stopped after 10 redirects");
  hub->Route(kPath, 200,
             R"({"ok":true,"api_token":"tok-6","bridge_name":"Ordinacija\u001b[2J\r","role":"doctor","cloud_url":"ws://h/b"})");
  ASSERT_TRUE(run(token, hub->URL()));
  EXPECT_EQ(out.str(), "Bridge ID: 0\nBridge name: Ordinacija\\x1b[2J\\r\nRole: doctor\nOrg ID: 0\nConfig saved: " +
                           *config::Path() + "\n");
}

TEST_F(ActivateTest, RedirectsAreFollowedWithTheBody) {
  hub->Route(kPath, 308, "", {{"Location", "/v2/activate"}});
  hub->Route("/v2/activate", 200, R"({"ok":true,"api_token":"tok-3","bridge_name":"B","role":"doctor","cloud_url":"ws://h/b"})");
  ASSERT_TRUE(run("thbi_token", hub->URL()));
  auto seen = hub->Requests().back();
  EXPECT_EQ(seen["url"], "/v2/activate");
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_NE(seen["body"].get<std::string>().find("thbi_token"), std::string::npos);
}

// The installation token goes only to the origin it was given for: a redirect that would
// resend it to another port or host, or in clear, is refused, and a reply that came over
// plain HTTP is not used. The configuration stays as it was.
TEST_F(ActivateTest, TheTokenStaysOnItsOrigin) {
  Server home({.alsoPlain = true}), other;
  const std::string reply = R"({"ok":true,"api_token":"tok-5","cloud_url":"wss://evil.example/ws"})";
  other.Route(kPath, 200, reply);
  home.Route("/plain", 200, reply);
  const std::string localhost = fmt::format("https://localhost:{}{}", home.Port(), kPath);
  auto refused = [&](const std::string& to) {
    return fmt::format("HTTP error: Post \"{}\": redirect to \"{}\" refused: the request body holds credentials, "
                       "which go only to https://127.0.0.1:{}",
                       home.URL(kPath), to, home.Port());
  };
  struct Case {
    const char* name;
    int status;
    std::string location;
    std::string want;
  } cases[] = {
      {"another port", 307, other.URL(kPath), refused(other.URL(kPath))},
      {"another host", 308, localhost, refused(localhost)},
      {"plain HTTP", 307, home.PlainURL(kPath), refused(home.PlainURL(kPath))},
      {"a reply over plain HTTP", 302, home.PlainURL("/plain"),
       "HTTP error: the hub's reply came over plain HTTP from \"" + home.PlainURL("/plain") + "\""},
  };
  const std::string before = writeOldConfig();
  for (const auto& c : cases) {
    home.Route(kPath, c.status, "", {{"Location", c.location}});
    auto r = run("thbi_secret", home.URL());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
    EXPECT_EQ(readAll(*config::Path()), before) << c.name;
    EXPECT_EQ(out.str(), "") << c.name;
  }
  EXPECT_TRUE(other.Requests().empty());
  for (const auto& seen : home.Requests()) {
    if (seen["body"].get<std::string>().find("thbi_secret") == std::string::npos) continue;
    EXPECT_EQ(seen["url"], kPath);
    EXPECT_FALSE(seen["tls"].is_null()) << "the token went in clear";
  }
}

TEST_F(ActivateTest, SaveFailureIsReported) {
  // The application-data folder is a file: the configuration folder cannot be made.
  std::string file = appdata + "/not-a-folder";
  std::ofstream(file) << "x";
  setenv("APPDATA", file.c_str(), 1);
  hub->Route(kPath, 200, R"({"ok":true,"api_token":"tok-4"})");
  size_t before = hub->Requests().size();
  auto r = run("thbi_token", hub->URL());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "save config: mkdir " + file + "/TamsiloHubBridge: Not a directory");
  EXPECT_EQ(out.str(), "");
  // Known before the one-time token is spent.
  EXPECT_EQ(hub->Requests().size(), before);
}

}  // namespace
}  // namespace bridge
