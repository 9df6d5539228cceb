// The identifier-service calls against the stand-in at 127.0.0.1 (a production host, so
// every call carries the production switch): the shared token, the OID registry.
#include "cezih/identifier.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cezih/client.h"
#include "cezih/client_testing.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The full gateway path under which the test server records OID batch requests.
const std::string kOIDPath =
    std::string(cezihtest::kGateway) + "/identifier-registry-services/api/v1/oid/generateOIDBatch";

// Every test starts with an empty token cache and the identifier-service settings pointing
// at the stand-in's token endpoint.
class IdentifierService : public ::testing::Test {
 protected:
  // Clearing the cache first keeps a token from an earlier test from hiding a token request. The
  // third setenv argument 1 overwrites any value that is already set.
  void SetUp() override {
    cezih::forgetISToken();
    setenv("CEZIH_IS_CLIENT_ID", "bridge-id", 1);
    setenv("CEZIH_IS_CLIENT_SECRET", "bridge-secret", 1);
    setenv("CEZIH_IS_TOKEN_URL", (env.ProdBase() + "/token").c_str(), 1);
  }
  void TearDown() override {
    // Unset so that later tests start without credentials, and the cache is emptied again so no
    // token outlives this test.
    for (const char* name : {"CEZIH_IS_CLIENT_ID", "CEZIH_IS_CLIENT_SECRET", "CEZIH_IS_TOKEN_URL"}) unsetenv(name);
    cezih::forgetISToken();
  }

  std::shared_ptr<cezih::Client> client(bool mock = false) const {
    // The trailing "/" on the base exercises ISGateway's trimming. Each call makes a new Client,
    // while the token cache stays process-wide.
    return cezih::New("", "", "", env.ProdBase() + "/", mock);
  }
  // Counts the /token requests the server has recorded since its last Reset.
  size_t tokenRequests() const { return env.server->RequestsTo("/token").size(); }

  cezihtest::Env env = cezihtest::Env::Get();
  base::Context ctx = cezihtest::ProdCtx();
};

// The "extra" member in the reply is ignored by the OID parser.
TEST_F(IdentifierService, OIDBatch) {
  env.server->Script("POST", kOIDPath,
                     json::array({{{"status", 200}, {"body", R"({"oid":["1.2.3.1","1.2.3.2"],"extra":true})"}}}));
  auto oids = client()->GenerateOIDs(ctx, 2);
  ASSERT_TRUE(oids) << oids.error().Text();
  EXPECT_EQ(*oids, (std::vector<std::string>{"1.2.3.1", "1.2.3.2"}));

  // The token request is checked exactly: a form body, a form Content-Type, no Authorization
  // header and no client certificate.
  auto tokens = env.server->RequestsTo("/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0]["body"], "client_id=bridge-id&client_secret=bridge-secret&grant_type=client_credentials");
  EXPECT_EQ(tokens[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_FALSE(tokens[0]["headers"].contains("authorization"));
  EXPECT_EQ(tokens[0]["client_cert"], nullptr);
  auto reqs = env.server->RequestsTo(kOIDPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["body"], R"({"oidType":{"code":"1","system":"http://ent.hr/fhir/CodeSystem/ehe-oid-types"},"quantity":2})");
  // The server's first token is "tok-1". Later fetches in the same test get "tok-2", "tok-3" and
  // so on.
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");

  // The token is reused by the next call, whatever client makes it.
  env.server->Script("POST", kOIDPath, json::array({{{"status", 200}, {"body", R"({"oid":["9"]})"}}}));
  // A fresh Client still finds the cached token, so the count of token requests stays at 1.
  ASSERT_TRUE(client()->GenerateOIDs(ctx, 1));
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_EQ(env.server->RequestsTo(kOIDPath)[1]["body"], R"({"oidType":{"code":"1","system":"http://ent.hr/fhir/CodeSystem/ehe-oid-types"},"quantity":1})");
}

TEST_F(IdentifierService, OIDCountAndMock) {
  // These are the values just outside 1..100 and one negative. All fail before the token fetch, so
  // the server records nothing.
  for (int count : {0, 101, -1}) {
    auto r = client()->GenerateOIDs(ctx, count);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "OID count mora biti 1..100, dobiven " + std::to_string(count));
  }
  EXPECT_TRUE(env.server->Requests().empty());

  // Mock mode looks at the count only to make that many.
  auto mock = client(true);
  EXPECT_EQ(*mock->GenerateOIDs(ctx, 2),
            (std::vector<std::string>{"2.16.840.1.113883.2.7.50.2.1.MOCK0", "2.16.840.1.113883.2.7.50.2.1.MOCK1"}));
  // Mock mode skips the bounds check, so 0 and negative counts give empty lists instead of errors.
  EXPECT_TRUE(mock->GenerateOIDs(ctx, 0)->empty());
  EXPECT_TRUE(mock->GenerateOIDs(ctx, -4)->empty());
  auto many = mock->GenerateOIDs(ctx, 150);
  ASSERT_EQ(many->size(), 150u);
  EXPECT_EQ(many->back(), "2.16.840.1.113883.2.7.50.2.1.MOCK149");
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST_F(IdentifierService, OIDFailures) {
  // Each case gives the server one reply to a count-2 request. The cases show secrets shown as
  // ***, 201 treated as a refusal, missing and surplus ids, a null body, wrong JSON types, and a
  // 2000-byte cut with "...". In the masked case, "<" plus 1990 bytes plus "***" is 1994 bytes, so
  // six more bytes fit. That proves the secret is hidden before the cut, which would otherwise
  // leave part of it.
  struct Case {
    json response;
    std::string want;
  } cases[] = {
      {{{"status", 503}, {"body", "down; secret bridge-secret"}}, "CEZIH OID generator HTTP 503: down; secret ***"},
      {{{"status", 403}, {"body", "client bridge-id"}}, "CEZIH OID generator HTTP 403: client ***"},
      {{{"status", 201}, {"body", R"({"oid":["1","2"]})"}}, R"(CEZIH OID generator HTTP 201: {"oid":["1","2"]})"},
      {{{"status", 200}, {"body", R"({"oid":["1"]})"}}, R"(server vratio 1 OID-ova, traženo 2 (body={"oid":["1"]}))"},
      {{{"status", 200}, {"body", R"({"oid":["1","2","3"]})"}},
       R"(server vratio 3 OID-ova, traženo 2 (body={"oid":["1","2","3"]}))"},
      {{{"status", 200}, {"body", "null"}}, "server vratio 0 OID-ova, traženo 2 (body=null)"},
      {{{"status", 200}, {"body", "<html>"}}, "parse OID response: invalid character '<' at offset 0 (body=<html>)"},
      {{{"status", 200}, {"body", R"({"oid":"1.2"})"}},
       R"(parse OID response: json: cannot unmarshal string into field oid of type []string (body={"oid":"1.2"}))"},
      {{{"status", 200}, {"body", R"({"oid":[1,2]})"}},
       R"(parse OID response: json: cannot unmarshal number into field oid of type string (body={"oid":[1,2]}))"},
      // A long body is quoted as its first 2000 bytes, credentials hidden before the cut.
      {{{"status", 200}, {"body", R"({"oid":[")" + std::string(2100, '1') + R"("]})"}},
       R"(server vratio 1 OID-ova, traženo 2 (body={"oid":[")" + std::string(1991, '1') + "...)"},
      {{{"status", 200}, {"body", "<" + std::string(1990, 'h') + "bridge-secret" + std::string(5000, 'h')}},
       "parse OID response: invalid character '<' at offset 0 (body=<" + std::string(1990, 'h') + "***" +
           std::string(6, 'h') + "...)"},
      {{{"status", 500}, {"body", std::string(2001, 'e')}}, "CEZIH OID generator HTTP 500: " + std::string(2000, 'e') + "..."},
  };
  // Every case fails, so the cached token from the first case is reused and only the OID reply
  // changes.
  for (const auto& c : cases) {
    env.server->Script("POST", kOIDPath, json::array({c.response}));
    auto r = client()->GenerateOIDs(ctx, 2);
    ASSERT_FALSE(r) << c.response.dump();
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// Each case fails the token request, so nothing is cached and every case sends a new token
// request. The OID endpoint is never reached. The settings give the server's token status and
// body, or a raw expires_in such as 300.5 that does not read as an integer.
TEST_F(IdentifierService, TokenFailures) {
  struct Case {
    json settings;
    std::string want;
  } cases[] = {
      {{{"status", 401}, {"body", "bad client bridge-secret"}}, "IS bearer: IS token HTTP 401: bad client ***"},
      {{{"status", 400}, {"body", "unknown client_id=bridge-id"}}, "IS bearer: IS token HTTP 400: unknown client_id=***"},
      {{{"expires_in_raw", "300.5"}},
       "IS bearer: IS token parse: json: cannot unmarshal number 300.5 into field expires_in of type int"},
      {{{"body", R"({"access_token":"","expires_in":300})"}}, "IS bearer: IS token response empty"},
      {{{"body", "[]"}}, "IS bearer: IS token parse: json: cannot unmarshal array into token reply"},
      {{{"status", 502}, {"body", std::string(3000, 'g')}}, "IS bearer: IS token HTTP 502: " + std::string(2000, 'g') + "..."},
  };
  for (const auto& c : cases) {
    // Reset before each case, so the "no OID request" check sees only this case.
    env.server->Reset();
    env.server->Token(c.settings);
    auto r = client()->GenerateOIDs(ctx, 2);
    ASSERT_FALSE(r) << c.settings.dump();
    EXPECT_EQ(r.error().Text(), c.want);
    EXPECT_TRUE(env.server->RequestsTo(kOIDPath).empty());
  }

  // Without credentials nothing is sent at all.
  env.server->Reset();
  // Each credential is emptied in turn and then set to "x", so only one of the two is missing at a
  // time. Both paths fail before any request is sent.
  for (const char* name : {"CEZIH_IS_CLIENT_ID", "CEZIH_IS_CLIENT_SECRET"}) {
    setenv(name, "", 1);
    auto r = client()->GenerateOIDs(ctx, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "IS bearer: IS token: CEZIH_IS_CLIENT_ID/CEZIH_IS_CLIENT_SECRET nisu postavljeni");
    setenv(name, "x", 1);
  }
  EXPECT_TRUE(env.server->Requests().empty());

  // An unreachable endpoint; the fixed endpoint is the default.
  setenv("CEZIH_IS_TOKEN_URL", "https://127.0.0.1:1/token", 1);
  auto r = cezih::fetchISBearerToken(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("IS token http: Post \"https://127.0.0.1:1/token\": ", 0), 0u) << r.error().Text();
  EXPECT_EQ(cezih::kISTokenURL, "https://certsso.cezih.hr/auth/realms/CEZIH/protocol/openid-connect/token");
}

// The token that fetchISBearerToken hands out, or the error text.
std::string token(const base::Context& ctx) {
  auto t = cezih::fetchISBearerToken(ctx);
  return t ? *t : t.error().Text();
}

TEST_F(IdentifierService, TokenLifetime) {
  // A lifetime of 30 s or less serves only the call that fetched it.
  env.server->Token({{"expires_in", 20}});
  ASSERT_EQ(token(ctx), "tok-1");
  ASSERT_EQ(token(ctx), "tok-2");

  // 31 s: reused for one second, then fetched anew.
  env.server->Reset();
  env.server->Token({{"expires_in", 31}});
  ASSERT_EQ(token(ctx), "tok-1");
  ASSERT_EQ(token(ctx), "tok-1");
  // 1.1 s passes the 1 s window that 31 s leaves after the margin.
  std::this_thread::sleep_for(1100ms);
  ASSERT_EQ(token(ctx), "tok-2");

  // A failed refresh keeps nothing new and the next call tries again.
  env.server->Token({{"status", 500}, {"body", "x"}});
  std::this_thread::sleep_for(1100ms);
  ASSERT_FALSE(cezih::fetchISBearerToken(ctx));
  env.server->Token({{"status", 200}, {"body", nullptr}});
  ASSERT_EQ(token(ctx), "tok-3");
  EXPECT_EQ(tokenRequests(), 4u);

  // A lifetime too long for the clock is reused, not wrapped around into an expired one.
  env.server->Reset();
  // The last "tok-3" from the 31 s lifetime may still be valid, so the cache is cleared to force a
  // request for the long-lived token.
  cezih::forgetISToken();
  env.server->Token({{"expires_in_raw", "9223372036854775807"}});
  ASSERT_EQ(token(ctx), "tok-1");
  ASSERT_EQ(token(ctx), "tok-1");
}

TEST_F(IdentifierService, ConcurrentCallsShareOneToken) {
  // The 300 ms token delay makes the 50 threads queue on isTokenMu while the first one fetches.
  // Each then finds the cached token.
  env.server->Token({{"delay_ms", 300}});
  env.server->Script("POST", kOIDPath, json::array({{{"status", 200}, {"body", R"({"oid":["1","2"]})"}}}));
  auto c = client();
  std::atomic<int> ok{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.emplace_back([&] {
      // An atomic counter, because all 50 threads write to it at once.
      if (c->GenerateOIDs(ctx, 2)) ++ok;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(ok, 50);
  EXPECT_EQ(tokenRequests(), 1u);
  EXPECT_EQ(env.server->RequestsTo(kOIDPath).size(), 50u);
}

// An OID reply that arrives while another task is fetching a new token is returned at once:
// reading a good reply takes no lock that the token request holds.
TEST_F(IdentifierService, ReplyDoesNotWaitForAnotherTokenRequest) {
  // A 31 s lifetime leaves a reuse window of 1 s.
  env.server->Token({{"expires_in", 31}});
  env.server->Script("POST", kOIDPath,
                     json::array({{{"status", 200}, {"delay_ms", 1500}, {"body", R"({"oid":["1","2"]})"}}}));
  std::atomic<bool> replied{false};
  std::thread task([&] {
    auto r = client()->GenerateOIDs(ctx, 2);
    replied = r.has_value();
  });
  while (env.server->RequestsTo(kOIDPath).empty()) std::this_thread::sleep_for(20ms);
  // The cached token has expired; the next token request holds the token lock for 3 s, and
  // the reply (due 0.4 s after it starts) is looked for 2 s after it starts.
  std::this_thread::sleep_for(1100ms);
  // If reading a good reply quoted the body through redactIS, the task would block on isTokenMu
  // until the 3 s token request ended, and `replied` would still be false at the 2 s check.
  env.server->Token({{"delay_ms", 3000}});
  std::string fresh;
  std::thread refresh([&] { fresh = token(ctx); });
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(replied);
  refresh.join();
  task.join();
  EXPECT_EQ(fresh, "tok-2");
  EXPECT_TRUE(replied);
}

TEST_F(IdentifierService, GatewayOnPort9443) {
  // The first ":8443" becomes ":9443", trailing slashes go, a later ":8443" stays, and a base
  // without ":8443" keeps its port.
  EXPECT_EQ(cezih::ISGateway("https://certws2.cezih.hr:8443"), "https://certws2.cezih.hr:9443/services-router/gateway");
  EXPECT_EQ(cezih::ISGateway("https://h:8443//"), "https://h:9443/services-router/gateway");
  EXPECT_EQ(cezih::ISGateway("https://h:8443/a:8443"), "https://h:9443/a:8443/services-router/gateway");
  EXPECT_EQ(cezih::ISGateway("https://h"), "https://h/services-router/gateway");
  // The service gateway keeps the port.
  EXPECT_EQ(cezih::New("", "", "", "https://h:8443", false)->Gateway(), "https://h:8443/services-router/gateway");

  // A real call goes to the swapped port.
  auto c = cezih::New("", "", "", "https://127.0.0.1:8443", false);
  // The token comes from the test server, so the error comes from the OID request itself and shows
  // the 9443 URL.
  auto r = c->GenerateOIDs(ctx, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("http: Post \"https://127.0.0.1:9443/services-router/gateway/identifier-registry-"
                                   "services/api/v1/oid/generateOIDBatch\": ",
                                   0),
            0u)
      << r.error().Text();
}

const std::string kOrgPath = std::string(cezihtest::kGateway) + "/mcsd/api/Organization";
const std::string kPractitionerPath = std::string(cezihtest::kGateway) + "/mcsd/api/Practitioner";

// Wraps one resource as the only entry of a Bundle reply.
std::string bundleOf(const std::string& resource) { return R"({"resourceType":"Bundle","entry":[{"resource":)" + resource + "}]}"; }

// The first case checks first-of-each selection for address, phone and type. The second shows a
// null telecom read as no telecoms and a display preferred over a code. The third shows a resource
// with no resourceType read with all fields empty.
TEST_F(IdentifierService, OrganizationSearch) {
  struct Case {
    std::string resource;
    std::string want;
  } cases[] = {
      {R"({"resourceType":"Organization","id":"o1","name":"Dom zdravlja",)"
       R"("address":[{"line":["Ulica 1","kat 2"],"city":"Zagreb","postalCode":"10000"},{"city":"Split"}],)"
       R"("telecom":[{"system":"email","value":"a@b.hr"},{"system":"phone","value":""},{"system":"phone","value":"01 234"},)"
       R"({"system":"phone","value":"099"}],"type":[{"coding":[{"code":"dz","display":""},{"display":"second"}]},)"
       R"({"coding":[{"display":"other"}]}]})",
       R"({"id":"o1","name":"Dom zdravlja","address":"Ulica 1","city":"Zagreb","postal_code":"10000","phone":"01 234","type":"dz"})"},
      {R"({"id":"o2","address":[{"city":"Rijeka"}],"type":[{"coding":[{"code":"c","display":"Bolnica"}]}],"telecom":null})",
       R"({"id":"o2","name":"","address":"","city":"Rijeka","postal_code":"","phone":"","type":"Bolnica"})"},
      {"{}", R"({"id":"","name":"","address":"","city":"","postal_code":"","phone":"","type":""})"},
  };
  for (const auto& c : cases) {
    env.server->Script("GET", kOrgPath, json::array({{{"status", 200}, {"body", bundleOf(c.resource)}}}));
    auto r = client()->SearchOrgByID(ctx, "12345");
    ASSERT_TRUE(r) << c.resource << ": " << r.error().Text();
    EXPECT_EQ(r->JSON(), c.want);
  }
  auto reqs = env.server->RequestsTo(kOrgPath);
  // A GET has no body, so no Content-Type is sent. The identifier and _count=1 appear in the exact
  // raw URL.
  EXPECT_EQ(reqs[0]["raw_url"], kOrgPath + "?identifier=12345&_count=1");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
  EXPECT_FALSE(reqs[0]["headers"].contains("content-type"));

  // A code that would change the query is sent as one query value.
  env.server->Reset();
  env.server->Script("GET", kOrgPath, json::array({{{"status", 200}, {"body", bundleOf("{}")}}}));
  ASSERT_TRUE(client()->SearchOrgByID(ctx, "a&b #+"));
  // "&", "#" and "+" are percent-escaped and the space becomes "+", so the code cannot add query
  // parameters.
  EXPECT_EQ(env.server->RequestsTo(kOrgPath)[0]["raw_url"], kOrgPath + "?identifier=a%26b+%23%2B&_count=1");

  auto mock = client(true)->SearchOrgByID(ctx, "999");
  // The mock fills only id and name. Every other key is still written, as "".
  EXPECT_EQ(mock->JSON(),
            R"({"id":"mock-org","name":"Mock Tamsilo 999","address":"","city":"","postal_code":"","phone":"","type":""})");
}

TEST_F(IdentifierService, PractitionerSearch) {
  struct Case {
    std::string resource;
    std::string want;
  } cases[] = {
      {R"({"id":"p1","name":[{"given":["Ana","Marija"],"family":"Horvat"},{"family":"X"}],)"
       R"("qualification":[{"code":{"coding":[{"display":"Obiteljska medicina"},{"display":"y"}]}},{"code":{"coding":[{"display":"z"}]}}]})",
       R"({"id":"p1","given_name":"Ana Marija","family_name":"Horvat","full_name":"Ana Marija Horvat","specialty":"Obiteljska medicina"})"},
      {R"({"id":"p2","name":[{"given":["Prvo","Drugo"]}]})",
       R"({"id":"p2","given_name":"Prvo Drugo","family_name":"","full_name":"Prvo Drugo","specialty":""})"},
      {R"({"id":"p3","name":[{"family":"Kovač"}],"qualification":[{"code":{}}]})",
       R"({"id":"p3","given_name":"","family_name":"Kovač","full_name":"Kovač","specialty":""})"},
      {R"({"id":"p4","qualification":[{}]})",
       R"({"id":"p4","given_name":"","family_name":"","full_name":"","specialty":""})"},
  };
  for (const auto& c : cases) {
    env.server->Script("GET", kPractitionerPath, json::array({{{"status", 200}, {"body", bundleOf(c.resource)}}}));
    auto r = client()->SearchPractitionerByID(ctx, "HZJZ 1");
    ASSERT_TRUE(r) << c.resource << ": " << r.error().Text();
    EXPECT_EQ(r->JSON(), c.want);
  }
  // The space in "HZJZ 1" is sent as "+".
  EXPECT_EQ(env.server->RequestsTo(kPractitionerPath)[0]["raw_url"], kPractitionerPath + "?identifier=HZJZ+1&_count=1");

  auto mock = client(true)->SearchPractitionerByID(ctx, "777");
  EXPECT_EQ(mock->JSON(), R"({"id":"mock","given_name":"","family_name":"","full_name":"Dr. Mock 777","specialty":""})");
}

TEST_F(IdentifierService, DirectorySearchFailures) {
  // A token from the first case is cached, so "tok-1" in the second body is masked. Empty searches
  // name the code in the message, and failures inside entries are prefixed "parse:".
  struct Case {
    std::string path;
    json response;
    std::string want;
  } cases[] = {
      {kOrgPath, {{"status", 404}, {"body", "none"}}, "mCSD HTTP 404: none"},
      {kPractitionerPath, {{"status", 500}, {"body", "tok-1 leaked"}}, "mCSD HTTP 500: *** leaked"},
      {kOrgPath, {{"status", 200}, {"body", R"({"resourceType":"Bundle","total":0})"}}, "ustanova nije pronađena (HZZO X&1)"},
      {kPractitionerPath, {{"status", 200}, {"body", R"({"entry":[]})"}}, "liječnik nije pronađen (ID X&1)"},
      {kOrgPath, {{"status", 200}, {"body", "<html>"}}, "parse: invalid character '<' at offset 0"},
      {kOrgPath, {{"status", 200}, {"body", bundleOf(R"({"telecom":[{"value":5}]})")}},
       "parse: json: cannot unmarshal number into field value of type string"},
      {kPractitionerPath, {{"status", 200}, {"body", bundleOf(R"({"name":{"family":"A"}})")}},
       "parse: json: cannot unmarshal object into field name of type []object"},
  };
  for (const auto& c : cases) {
    env.server->Script("GET", c.path, json::array({c.response}));
    std::string got;
    if (c.path == kOrgPath) {
      auto r = client()->SearchOrgByID(ctx, "X&1");
      // On an unexpected success the JSON is compared instead, so the failure shows what was
      // returned.
      got = r ? r->JSON() : r.error().Text();
    } else {
      auto r = client()->SearchPractitionerByID(ctx, "X&1");
      got = r ? r->JSON() : r.error().Text();
    }
    EXPECT_EQ(got, c.want) << c.response.dump();
  }
}

TEST_F(IdentifierService, TerminologySearch) {
  // The three replies are served in order to the three CodeSystem calls below.
  const std::string path = std::string(cezihtest::kGateway) + "/terminology-services/api/v1/CodeSystem";
  std::string entries;
  // Ten entries that have only ids, "cs0" to "cs9", joined with commas.
  for (int i = 0; i < 10; ++i) entries += std::string(i ? "," : "") + R"({"resource":{"id":"cs)" + std::to_string(i) + R"("}})";
  env.server->Script(
      "GET", path,
      json::array({{{"status", 200}, {"body", R"({"total":57,"entry":[)" + entries + "]}"}},
                   {{"status", 200},
                    {"body", R"({"entry":[{"resource":{"id":"a","url":"http://x/a","name":"A","title":"T","status":"active",)"
                             R"("description":"d","concept":[{"code":"1","display":"jedan"},{"code":"2"}]}},{"resource":{"id":"b"}}]})"}},
                   {{"status", 200}, {"body", R"({"total":0})"}}}));
  auto c = client();
  auto r = c->SearchCodeSystem(ctx, "", -5);
  ASSERT_TRUE(r) << r.error().Text();
  // total is taken as the server reports it (57), independent of the 10 entries that were
  // returned.
  EXPECT_EQ(r->Total, 57);
  EXPECT_EQ(r->Entries.size(), 10u);
  r = c->SearchCodeSystem(ctx, "http://x/a b", 25);
  ASSERT_TRUE(r) << r.error().Text();
  // Entry "b" has only an id, so its description and concepts are left out. The reply has no
  // total, so it reads 0, and a concept without a display writes "display":"".
  EXPECT_EQ(r->JSON(), R"({"resource_type":"CodeSystem","total":0,"entries":[{"id":"a","url":"http://x/a","name":"A",)"
                       R"("title":"T","status":"active","description":"d","concepts":[{"code":"1","display":"jedan"},)"
                       R"({"code":"2","display":""}]},{"id":"b","url":"","name":"","title":"","status":""}]})");
  r = c->SearchCodeSystem(ctx, "", 0);
  // Count 0 falls back to 10, and no entries still writes "entries":[].
  EXPECT_EQ(r->JSON(), R"({"resource_type":"CodeSystem","total":0,"entries":[]})");
  auto reqs = env.server->RequestsTo(path);
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["query"], "_count=10");
  EXPECT_EQ(reqs[1]["query"], "_count=25&url=http%3A%2F%2Fx%2Fa+b");
  EXPECT_EQ(reqs[1]["headers"]["accept"], "application/json");
  EXPECT_EQ(reqs[2]["query"], "_count=10");

  const std::string vsPath = std::string(cezihtest::kGateway) + "/terminology-services/api/v1/ValueSet";
  env.server->Script("GET", vsPath,
                     json::array({{{"status", 403}, {"body", "no"}}, {{"status", 200}, {"body", R"({"total":"5"})"}}}));
  auto vs = c->SearchValueSet(ctx, "", 3);
  ASSERT_FALSE(vs);
  EXPECT_EQ(vs.error().Text(), "CEZIH terminology HTTP 403: no");
  vs = c->SearchValueSet(ctx, "", 3);
  ASSERT_FALSE(vs);
  EXPECT_EQ(vs.error().Text(), "parse: json: cannot unmarshal string into field total of type int");
  EXPECT_EQ(env.server->RequestsTo(vsPath)[0]["query"], "_count=3");

  auto mock = client(true)->SearchValueSet(ctx, "x", 5);
  // The mock sends no request and returns an empty result that still names its resource type.
  EXPECT_EQ(mock->JSON(), R"({"resource_type":"ValueSet","total":0,"entries":[]})");
}

}  // namespace
