/*
 * Tests the CEZIH client against a recording HTTP server reached through cezihtest::Env. Each test
 * scripts replies with Script or Token, drives a client built by cezih::New or by hand, then reads
 * back what the server saw through Requests and RequestsTo. The token tests cover the form body,
 * one fetch shared by many threads, early refresh, failure texts and blanking of the secret. The
 * client tests cover headers, bundle reading, reply size bounds, create results, redirect handling
 * and the production switch. Recorded requests build up across calls, so tests call Reset before
 * counting requests anew.
 */
#include "cezih/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "cezih/client_testing.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using cezihtest::Env;

// Builds a client with fixed credentials and the test token URL. The last argument is false here;
// the Ping test further down shows that true lets Ping succeed without sending anything.
std::shared_ptr<cezih::Client> credentialsClient(std::string api = cezihtest::kAPIBase) {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, std::move(api), false);
}

// Joins the API base, the gateway prefix and a path into the full URL that the server records
// under kGateway plus that path.
std::string gw(const std::string& path) { return std::string(cezihtest::kAPIBase) + cezihtest::kGateway + path; }

// Checks the token request: a form POST with no accept or authorization header, sent to the token
// host by name, with the issued token kept for Bearer.
TEST(CezihToken, RequestIsAFormWithoutOtherHeaders) {
  auto env = Env::Get();
  auto c = credentialsClient();
  ASSERT_TRUE(c->Ping(base::Context::Background()));
  auto reqs = env.server->RequestsTo("/token");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  // The match is exact, so the field order client_id, client_secret, grant_type is part of what is
  // tested.
  EXPECT_EQ(reqs[0]["body"], "client_id=bridge-id&client_secret=bridge-secret&grant_type=client_credentials");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_FALSE(reqs[0]["headers"].contains("accept"));
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization"));
  // The test host was reached by its name.
  EXPECT_EQ(env.server->ProxyTargets().back(), "certsso.cezih.hr:8443");
  // The first token the test server issues is tok-1, and Bearer puts the scheme word in front of
  // it.
  EXPECT_EQ(c->Bearer(), "Bearer tok-1");

  // Form values are escaped.
  env.server->Reset();
  // Configures the token endpoint with the raw credentials that the next client is built with.
  env.server->Token({{"client_id", "a b&c"}, {"client_secret", "s=1+2"}});
  auto odd = cezih::New("a b&c", "s=1+2", cezihtest::kTokenURL, cezihtest::kAPIBase, false);
  ASSERT_TRUE(odd->Ping(base::Context::Background()));
  // Worked example: the space in "a b&c" becomes +, & becomes %26, and in "s=1+2" the = becomes
  // %3D and + becomes %2B.
  EXPECT_EQ(env.server->RequestsTo("/token")[0]["body"],
            "client_id=a+b%26c&client_secret=s%3D1%2B2&grant_type=client_credentials");
}

// Sixteen threads call ensureToken while the endpoint takes 300 ms to answer. All of them succeed
// and one token request is recorded, so callers that arrive during a fetch wait on that fetch
// instead of starting their own.
TEST(CezihToken, ManyTasksShareOneRequest) {
  auto env = Env::Get();
  env.server->Token({{"delay_ms", 300}});
  auto c = credentialsClient();
  std::vector<std::thread> tasks;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    tasks.emplace_back([&] {
      if (c->ensureToken(base::Context::Background())) ++ok;
    });
  }
  for (auto& t : tasks) t.join();
  // Every thread must see success, not only the thread whose call reached the endpoint.
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(env.server->RequestsTo("/token").size(), 1u);
}

// With expires_in 31 and a refresh 30 s before expiry, the token counts as fresh for about 1 s.
// Two immediate calls share one fetch, and after the sleep a second fetch returns tok-2.
TEST(CezihToken, RefreshedThirtySecondsBeforeExpiry) {
  auto env = Env::Get();
  env.server->Token({{"expires_in", 31}});
  auto c = credentialsClient();
  ASSERT_TRUE(c->ensureToken(base::Context::Background()));
  ASSERT_TRUE(c->ensureToken(base::Context::Background()));
  EXPECT_EQ(env.server->RequestsTo("/token").size(), 1u);
  // 1100 ms is past the 31 - 30 = 1 s window, with a small margin.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(c->ensureToken(base::Context::Background()));
  EXPECT_EQ(env.server->RequestsTo("/token").size(), 2u);
  EXPECT_EQ(c->Bearer(), "Bearer tok-2");

  // A lifetime of 0 (or none) makes every call fetch.
  for (const char* lifetime : {"0", "null"}) {
    env.server->Reset();
    env.server->Token({{"expires_in_raw", lifetime}});
    auto fresh = credentialsClient();
    ASSERT_TRUE(fresh->ensureToken(base::Context::Background()));
    ASSERT_TRUE(fresh->ensureToken(base::Context::Background()));
    // Two calls make two fetches, so a zero or null lifetime never counts as a token that is still
    // valid.
    EXPECT_EQ(env.server->RequestsTo("/token").size(), 2u) << lifetime;
  }

  // A huge lifetime is kept, not wrapped around into an expiry in the past.
  env.server->Reset();
  // The largest signed 64-bit value; adding it to the current time must not turn into an expiry in
  // the past, so the second call reuses the token.
  env.server->Token({{"expires_in_raw", "9223372036854775807"}});
  auto lasting = credentialsClient();
  ASSERT_TRUE(lasting->ensureToken(base::Context::Background()));
  ASSERT_TRUE(lasting->ensureToken(base::Context::Background()));
  EXPECT_EQ(env.server->RequestsTo("/token").size(), 1u);
}

// Table of token endpoint failures with their exact texts, each also checked through an operation
// that needs a token.
TEST(CezihToken, Failures) {
  auto env = Env::Get();
  struct Case {
    json settings;
    std::string want;
  } cases[] = {
      {{{"status", 401}, {"body", "bad client bridge-secret"}}, "token HTTP 401: bad client ***"},
      {{{"expires_in_raw", "300.5"}}, "token parse: json: cannot unmarshal number 300.5 into field expires_in of type int"},
      {{{"expires_in_raw", "\"300\""}}, "token parse: json: cannot unmarshal string into field expires_in of type int"},
      {{{"body", "{\"access_token\":\"\",\"expires_in\":300}"}}, "token response empty"},
      // A long body is cut to 2000 bytes after the secret is hidden.
      {{{"status", 503}, {"body", std::string(1998, 'd') + "bridge-secret" + std::string(9000, 'd')}},
       "token HTTP 503: " + std::string(1998, 'd') + "**..."},
  };
  // Each case resets the server and builds a new client, so no cached token carries over. In the
  // long-body case the secret is masked first: 1998 d's plus "***" make 2001 bytes, and the cut at
  // 2000 leaves 1998 d's, "**" and "...".
  for (const auto& c : cases) {
    env.server->Reset();
    env.server->Token(c.settings);
    auto client = credentialsClient();
    auto r = client->ensureToken(base::Context::Background());
    ASSERT_FALSE(r) << c.settings.dump();
    // The texts show that a secret in the body becomes ***, that a fractional or quoted expires_in
    // fails parsing, and that an empty access_token is refused.
    EXPECT_EQ(r.error().Text(), c.want);
    // Inside an operation the failure is wrapped and nothing else is sent.
    auto cov = client->CheckCoverage(base::Context::Background(), "1");
    ASSERT_FALSE(cov);
    // CheckCoverage prefixes the token failure with "token: ", and the next check shows the
    // Coverage request is never sent.
    EXPECT_EQ(cov.error().Text(), "token: " + c.want);
    EXPECT_TRUE(env.server->RequestsTo(std::string(cezihtest::kGateway) +
                                       "/patient-registry-services/api/v1/Coverage").empty());
  }

  env.server->Reset();
  // An empty secret with a token URL set fails Ping before any request, with a fixed text.
  auto noSecret = cezih::New("bridge-id", "", cezihtest::kTokenURL, cezihtest::kAPIBase, false);
  auto r = noSecret->Ping(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "CEZIH client_id/client_secret nisu postavljeni");
  EXPECT_TRUE(env.server->Requests().empty());

  // Port 1 on loopback is expected to refuse the connection, so the fetch fails at the transport.
  auto unreachable = cezih::New("bridge-id", "bridge-secret", "https://127.0.0.1:1/token", "", false);
  r = unreachable->Ping(cezihtest::ProdCtx());
  ASSERT_FALSE(r);
  // rfind with position 0 tests only the prefix, because the text after the URL depends on the
  // system's connect error.
  EXPECT_EQ(r.error().Text().rfind("token http: Post \"https://127.0.0.1:1/token\": ", 0), 0u) << r.error().Text();
}

// A token endpoint that echoes the request passes no spelling of the secret on.
TEST(CezihToken, EchoedSecretIsBlankedInEverySpelling) {
  auto env = Env::Get();
  // The secret holds a slash, a quote, a space, an ampersand and high bytes, so each encoding
  // below spells it differently.
  const std::string secret = "se/c\"r t&\xC4\x8Cx";
  const std::string echoes[] = {
      secret,                         // as written
      R"(se/c\"r t\u0026)" "\xC4\x8Cx",  // JSON, escaping as the agent does
      R"(se\/c\"r t&)" "\xC4\x8Cx",      // JSON with an escaped slash
      "se%2Fc%22r+t%26%C4%8Cx",       // form-encoded
      "se%2fc%22r+t%26%c4%8cx",       // form-encoded, lower-case hex
      "se%2fc%22r%20t%26%c4%8cx",     // percent-encoded, lower-case hex
  };
  std::string body = "echo:", want = "token HTTP 400: echo:";
  // Each echo becomes one bracketed item and each expected bracket holds ***, so a single missed
  // spelling shows as a mismatch.
  for (const auto& e : echoes) body += " [" + e + "]", want += " [***]";
  env.server->Reset();
  env.server->Token({{"status", 400}, {"body", body}});
  auto client = cezih::New("bridge-id", secret, cezihtest::kTokenURL, cezihtest::kAPIBase, false);
  auto r = client->Ping(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), want);
}

// Ping succeeds and sends nothing both with no token URL and with the last flag true, even with an
// empty secret.
TEST(CezihClient, PingWithoutTokenEndpointOrInMockSendsNothing) {
  auto env = Env::Get();
  EXPECT_TRUE(cezih::New("", "", "", cezihtest::kAPIBase, false)->Ping(base::Context::Background()));
  EXPECT_TRUE(cezih::New("bridge-id", "", cezihtest::kTokenURL, cezihtest::kAPIBase, true)->Ping(base::Context::Background()));
  EXPECT_TRUE(env.server->Requests().empty());
}

// Checks which requests carry an authorization header, with and without a fetched token.
TEST(CezihClient, AuthorizationVariants) {
  auto env = Env::Get();
  const std::string search = std::string(cezihtest::kGateway) + "/x/Condition";
  const std::string create = std::string(cezihtest::kGateway) + "/x/Organization";
  env.server->Script("GET", search, json::array({{{"status", 200}, {"body", "{\"resourceType\":\"Bundle\"}"}}}));
  env.server->Script("POST", create, json::array({{{"status", 201}, {"body", "{}"}}}));

  // Without a token endpoint: no header on a search, the bare scheme on a create.
  auto none = cezih::New("", "", "", cezihtest::kAPIBase, false);
  ASSERT_TRUE(cezihtest::SearchResources(*none, base::Context::Background(), gw("/x/Condition")));
  // postFHIR returns a record with Error and Result; an empty Error means the create was accepted.
  ASSERT_FALSE(none->postFHIR(base::Context::Background(), gw("/x/Organization"), json::object(), "Organization").Error);
  // With a token: both carry it.
  auto with = credentialsClient();
  // Fetching the token first makes the search and create that follow carry it.
  ASSERT_TRUE(with->ensureToken(base::Context::Background()));
  ASSERT_TRUE(cezihtest::SearchResources(*with, base::Context::Background(), gw("/x/Condition")));
  ASSERT_FALSE(with->postFHIR(base::Context::Background(), gw("/x/Organization"), json::object(), "Organization").Error);
  // The patient lookup never carries one.
  env.server->Script("GET", std::string(cezihtest::kGateway) + "/patient-registry-services/api/v1/Patient",
                     json::array({{{"status", 200}, {"body", "{\"total\":1,\"entry\":[{\"resource\":{}}]}"}}}));
  // The patient lookup runs on the client that holds a token, yet the checks below show it sends
  // no header.
  ASSERT_TRUE(with->GetPatientByOIB(base::Context::Background(), "1"));

  auto s = env.server->RequestsTo(search);
  auto p = env.server->RequestsTo(create);
  ASSERT_EQ(s.size(), 2u);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_FALSE(s[0]["headers"].contains("authorization"));
  EXPECT_EQ(s[0]["headers"]["accept"], "application/fhir+json");
  EXPECT_EQ(s[1]["headers"]["authorization"], "Bearer tok-1");
  // Without a token a create still sends the scheme word alone, while a search sends no header at
  // all.
  EXPECT_EQ(p[0]["headers"]["authorization"], "Bearer");
  EXPECT_EQ(p[0]["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(p[0]["headers"]["accept"], "application/fhir+json");
  EXPECT_EQ(p[0]["body"], "{}");
  EXPECT_EQ(p[1]["headers"]["authorization"], "Bearer tok-1");
  auto patient = env.server->RequestsTo(std::string(cezihtest::kGateway) + "/patient-registry-services/api/v1/Patient");
  ASSERT_EQ(patient.size(), 1u);
  EXPECT_FALSE(patient[0]["headers"].contains("authorization"));
}

// Three scripted replies to one path are used up in order by the three searches below.
TEST(CezihClient, GetFHIRBundleStatusesAndReading) {
  auto env = Env::Get();
  const std::string path = std::string(cezihtest::kGateway) + "/x/Encounter";
  auto c = cezih::New("", "", "", cezihtest::kAPIBase, false);
  env.server->Script("GET", path,
                     json::array({{{"status", 200},
                                   {"body", R"({"resourceType":"Bundle","type":"searchset","total":2,"extra":1,)"
                                            R"("entry":[{"fullUrl":"u1","resource":{"id":"a"}},{"resource":{"id":"b"}}]})"}},
                                  {{"status", 201}, {"body", "made"}},
                                  {{"status", 200}, {"body", "{\"total\":\"2\"}"}}}));
  // Only the resources inside the entries come back, in order and without fullUrl; the unknown
  // extra field does not fail the parse.
  auto b = cezihtest::SearchResources(*c, base::Context::Background(), gw("/x/Encounter"));
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_EQ(b->size(), 2u);
  EXPECT_EQ((*b)[0]["id"], "a");
  EXPECT_EQ((*b)[1]["id"], "b");

  b = cezihtest::SearchResources(*c, base::Context::Background(), gw("/x/Encounter"));
  ASSERT_FALSE(b);
  // A 201 counts as a failure for a search, and the body is quoted after the status.
  EXPECT_EQ(b.error().Text(), "CEZIH HTTP 201: made");
  b = cezihtest::SearchResources(*c, base::Context::Background(), gw("/x/Encounter"));
  ASSERT_FALSE(b);
  // A total given as a string fails the typed parse of the bundle.
  EXPECT_EQ(b.error().Text(), "parse bundle: json: cannot unmarshal string into field total of type int");

  // A URL that cannot be used fails unchanged.
  b = cezihtest::SearchResources(*c, base::Context::Background(), "http://a b/");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text(), "parse \"http://a b/\": invalid character \" \" in host name");
}

// A JSON reply past its bound fails the request with a text naming the bound, and the
// client's next request is answered as usual; a document's content of the same size is
// held to the document bound alone.
TEST(CezihClient, JSONRepliesAreBounded) {
  auto env = Env::Get();
  auto c = credentialsClient();
  const auto ctx = base::Context::Background();
  // Valid JSON, padded with white space to one byte past the bound.
  const std::string empty = R"({"resourceType":"Bundle","type":"searchset","total":0})";
  // Spaces keep the JSON valid, so only its size can fail it: empty.size() plus
  // (kMaxJSONReplyBytes + 1 - empty.size()) gives kMaxJSONReplyBytes + 1 bytes.
  const std::string over = empty + std::string(cezih::kMaxJSONReplyBytes + 1 - empty.size(), ' ');
  const std::string limit = ": response body larger than the limit of 33554432 bytes";
  const std::string patients = std::string(cezihtest::kGateway) + "/patient-registry-services/api/v1/Patient";
  const std::string immunizations = std::string(cezihtest::kGateway) + "/immunization-registry/api/v1/Immunization";
  const std::string documents = std::string(cezihtest::kGateway) + "/doc-mhd-svc/api/v1/iti-68-service";

  env.server->Script("GET", patients,
                     json::array({{{"status", 200}, {"body", over}},
                                  {{"status", 200},
                                   {"body", R"({"total":1,"entry":[{"resource":{"resourceType":"Patient","id":"p1"}}]})"}}}));
  auto p = c->GetPatientByOIB(ctx, "1");
  ASSERT_FALSE(p);
  // The failure names the request and the bound. The second scripted reply then succeeds, so an
  // oversized reply leaves the client able to serve the next call.
  EXPECT_EQ(p.error().Text(), "http: Get \"" + gw("/patient-registry-services/api/v1/Patient?identifier=1") + "\"" + limit);
  p = c->GetPatientByOIB(ctx, "1");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->ID, "p1");

  env.server->Script("GET", immunizations,
                     json::array({{{"status", 200}, {"body", over}}, {{"status", 200}, {"body", empty}}}));
  auto list = c->ListImmunizations(ctx, "p1");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(),
            "http: Get \"" + gw("/immunization-registry/api/v1/Immunization?patient=p1") + "\"" + limit);
  list = c->ListImmunizations(ctx, "p1");
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_TRUE(list->empty());

  env.server->Script("GET", documents, json::array({{{"status", 200}, {"body", over}}}));
  // The same oversized body is accepted whole as document data, because document content is held
  // to its own bound.
  auto doc = c->FetchDocument(ctx, "doc-1");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Data.size(), over.size());
}

// Checks how a create result picks its id from Location or the body, how refusals are reported and
// how quoted text is cut and masked.
TEST(CezihClient, PostFHIRResults) {
  auto env = Env::Get();
  const std::string path = std::string(cezihtest::kGateway) + "/mcsd/Organization";
  auto c = cezih::New("", "", "", cezihtest::kAPIBase, false);
  struct Case {
    json response;
    std::string id;
  } cases[] = {
      {{{"status", 201}, {"headers", {{"Location", "https://h/fhir/Organization/abc"}}}}, "abc"},
      // A versioned Location names the id before "_history", not the version.
      {{{"status", 201}, {"headers", {{"Location", "Organization/abc/_history/2"}}}, {"body", "{\"id\":\"x\"}"}}, "abc"},
      {{{"status", 201}, {"headers", {{"Location", "https://h/fhir/Organization/o-9/_history/"}}}}, "o-9"},
      {{{"status", 200}, {"headers", {{"Location", "Organization/"}}}, {"body", "{\"id\":\"x1\"}"}}, "x1"},
      {{{"status", 201}, {"body", "{\"id\":\"x1\"}"}}, "x1"},
      {{{"status", 201}, {"body", "{\"id\":7}"}}, ""},
      {{{"status", 201}}, ""},
  };
  // A Location id is used before a body id. Without a usable Location segment the body's string id
  // is used, and a numeric id or no body gives an empty id. A 200 is still reported as created.
  for (const auto& k : cases) {
    env.server->Script("POST", path, json::array({k.response}));
    auto r = c->postFHIR(base::Context::Background(), gw("/mcsd/Organization"), json{{"b", 1}, {"a", "<&>"}},
                         "Organization");
    ASSERT_FALSE(r.Error) << r.Error->Text();
    ASSERT_TRUE(r.Result);
    EXPECT_EQ(r.Result->JSON(),
              "{\"resource_id\":\"" + k.id + "\",\"resource_type\":\"Organization\",\"status\":\"created\"}");
  }
  EXPECT_EQ(env.server->RequestsTo(path)[0]["body"], R"({"a":"\u003c\u0026\u003e","b":1})");

  env.server->Script("POST", path, json::array({{{"status", 400}, {"body", "bad"}}}));
  auto r = c->postFHIR(base::Context::Background(), gw("/mcsd/Organization"), json::object(), "Organization");
  ASSERT_TRUE(r.Error);
  // A refusal fills both Error and Result; the record carries status error and the message without
  // the CEZIH prefix.
  EXPECT_EQ(r.Error->Text(), "CEZIH HTTP 400: bad");
  ASSERT_TRUE(r.Result);
  EXPECT_EQ(r.Result->JSON(),
            R"({"resource_id":"","resource_type":"Organization","status":"error","message":"HTTP 400: bad"})");

  // A long refusal is quoted cut, in the error and in the record alike.
  const std::string cut = std::string(2000, 'o') + "...";
  env.server->Script("POST", path, json::array({{{"status", 422}, {"body", std::string(50000, 'o')}}}));
  r = c->postFHIR(base::Context::Background(), gw("/mcsd/Organization"), json::object(), "Organization");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Text(), "CEZIH HTTP 422: " + cut);
  ASSERT_TRUE(r.Result);
  EXPECT_EQ(r.Result->Message, "HTTP 422: " + cut);

  // A refusal that quotes a URL with a password shows it hidden, also where the cut falls
  // inside the password.
  const std::string echoed = std::string(1980, 'o') + " https://ana:" + std::string(100, 'p') + "@h/x";
  env.server->Script("POST", path, json::array({{{"status", 400}, {"body", echoed}}}));
  r = c->postFHIR(base::Context::Background(), gw("/mcsd/Organization"), json::object(), "Organization");
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Text(), "CEZIH HTTP 400: " + std::string(1980, 'o') + " https://ana:***@h/x");
  // The record's message must not show any piece of the password either.
  EXPECT_EQ(r.Result->Message.find("pp"), std::string::npos);
}

// A client with a cookie jar over the stand-in at 127.0.0.1, for the write path.
std::shared_ptr<cezih::Client> jarClient(const Env& env) {
  // Trusts only the CA from env.certs and ignores proxy settings from the environment; the cookie
  // jar lets a cookie set on a redirect be sent on later requests.
  http::TransportOptions t;
  auto pool = std::make_shared<http::CertPool>();
  pool->AppendPEM(pkcs::testing::ReadFile(env.certs.CAPath()));
  t.TLS.Roots = pool;
  t.ProxyFromEnvironment = false;
  return std::make_shared<cezih::Client>(std::make_shared<http::Client>(
      std::make_shared<http::CurlTransport>(t), std::make_shared<http::CookieJar>()));
}

TEST(CezihClient, DoWriteRepeatsAWriteThatARedirectTurnedIntoAGet) {
  auto env = Env::Get();
  auto c = jarClient(env);
  // The 302 sets a cookie and points to /landing. The client follows it with a GET, and doWrite
  // then repeats the original POST.
  env.server->Script("POST", "/w",
                     json::array({{{"status", 302}, {"headers", {{"Location", "/landing"}, {"Set-Cookie", "gw=s1; Path=/"}}}},
                                  {{"status", 201}, {"body", "done"}}}));
  env.server->Script("GET", "/landing", json::array({{{"status", 200}, {"body", "landing"}}}));
  auto req = http::NewRequest(base::Context::Background(), "POST", env.ProdBase() + "/w", "{\"m\":1}");
  ASSERT_TRUE(req);
  req->Header.Set("Content-Type", "application/fhir+json");
  auto resp = c->doWrite(*req);
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Body, "done");
  auto all = env.server->Requests();
  // Three requests: the POST, the GET to /landing and the repeated POST, which carries the same
  // body, content type and the jar's cookie.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["method"], "GET");
  EXPECT_EQ(all[1]["path"], "/landing");
  EXPECT_EQ(all[2]["method"], "POST");
  EXPECT_EQ(all[2]["path"], "/w");
  EXPECT_EQ(all[2]["body"], "{\"m\":1}");
  EXPECT_EQ(all[2]["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(all[2]["headers"]["cookie"], "gw=s1");

  // A 307 keeps the method: no repetition.
  env.server->Reset();
  // A 307 is followed with the POST and its body, so doWrite has nothing to repeat and /w sees one
  // request.
  env.server->Script("POST", "/w", json::array({{{"status", 307}, {"headers", {{"Location", "/w2"}}}}}));
  env.server->Script("POST", "/w2", json::array({{{"status", 201}, {"body", "moved"}}}));
  resp = c->doWrite(*req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Body, "moved");
  EXPECT_EQ(env.server->RequestsTo("/w").size(), 1u);
  EXPECT_EQ(env.server->RequestsTo("/w2")[0]["body"], "{\"m\":1}");
}

// Checks that a request to the production base goes out only under ProdCtx and only while a CA
// chain is set.
TEST(CezihClient, ProductionSwitchOnARealRequest) {
  auto env = Env::Get();
  env.server->Script("GET", "/prod/Patient", json::array({{{"status", 200}, {"body", "{\"total\":0}"}}}));
  auto c = cezih::New("", "", "", env.ProdBase(), false);
  const std::string url = env.ProdBase() + "/prod/Patient";

  auto b = cezihtest::SearchResources(*c, cezihtest::ProdCtx(), url);
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_EQ(env.server->Requests().size(), 1u);

  env.server->Reset();
  // Both a background context and SaProdukcijom with false fail with ErrProdukcijaNijeUkljucena,
  // wrapped in the http: Get text with the URL.
  for (const auto& ctx : {base::Context::Background(), cezih::SaProdukcijom(base::Context::Background(), false)}) {
    b = cezihtest::SearchResources(*c, ctx, url);
    ASSERT_FALSE(b);
    EXPECT_TRUE(base::Is(b.error(), cezih::ErrProdukcijaNijeUkljucena()));
    EXPECT_EQ(b.error().Text(), "http: Get \"" + url + "\": CEZIH produkcija nije uključena za ovu kliniku");
  }
  // The call changes the result for client c, which was built earlier, so the chain setting lives
  // outside the client. Afterwards the search fails with ErrNemaCALanca and reaches no server.
  ASSERT_TRUE(cezih::PostaviCALanac(""));
  b = cezihtest::SearchResources(*c, cezihtest::ProdCtx(), url);
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), cezih::ErrNemaCALanca()));
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST(CezihClient, ProductionIsVerifiedAgainstTheChainOnly) {
  auto env = Env::Get();
  // A chain that did not issue the stand-in's certificate.
  auto other = pkcs::testing::TokenSet::Get("cezih-other-ca", {"Iden RSA=rsa2048"});
  // The chain set here did not issue the server's certificate, so TLS verification fails before
  // any request is recorded.
  ASSERT_TRUE(cezih::PostaviCALanac(other.CAPath()));
  auto c = cezih::New("", "", "", env.ProdBase(), false);
  auto b = cezihtest::SearchResources(*c, cezihtest::ProdCtx(), env.ProdBase() + "/prod/Patient");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Text().rfind("http: Get ", 0), 0u);
  // Only the prefix and the word "certificate" are checked, because the exact TLS text can vary.
  EXPECT_NE(b.error().Text().find("certificate"), std::string::npos) << b.error().Text();
  EXPECT_TRUE(env.server->Requests().empty());
}

// jsonRemarshal fills a typed record, drops unknown fields and leaves resourceType empty. A string
// where an array is expected fails with the field named.
TEST(CezihClient, JSONRemarshalReadsTypedRecords) {
  cezih::Patient p;
  ASSERT_TRUE(cezih::jsonRemarshal(json{{"id", "p1"}, {"gender", "male"}, {"extra", 1}}, p));
  EXPECT_EQ(p.JSON(), R"({"resourceType":"","id":"p1","gender":"male"})");
  auto bad = cezih::jsonRemarshal(json{{"name", "Ana"}}, p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "json: cannot unmarshal string into field name of type []object");
}

TEST(CezihClient, GatewayAndTruncate) {
  // The gateway path is added without a doubled slash, while APIBase keeps the trailing slash as
  // given.
  EXPECT_EQ(cezih::New("", "", "", "https://h:8443/", false)->Gateway(), "https://h:8443/services-router/gateway");
  EXPECT_EQ(cezih::New("", "", "", "https://h:8443/", false)->APIBase, "https://h:8443/");
  // truncate keeps 300 bytes and adds "..." only when the input is longer: 301 bytes are cut, 300
  // are returned unchanged.
  EXPECT_EQ(cezih::truncate(std::string(301, 'a'), 300), std::string(300, 'a') + "...");
  EXPECT_EQ(cezih::truncate(std::string(300, 'a'), 300), std::string(300, 'a'));
}

}  // namespace

// A bundle signed in pieces names the bundle in its failures as one signed whole does: a
// failed signature, and an empty answer, which is a failure too.
TEST(CezihClient, SignBundleToCarriesTheBundlesName) {
  // Three signers: echo answers with its input, failing answers with an error, and empty answers
  // with an empty string.
  cezihtest::EchoSigner echo, failing, empty;
  failing.answer = base::Result<std::string>(base::Fail(base::Error("PIN locked")));
  empty.answer = std::string();
  std::string pieces;
  auto write = [&](std::string_view p) { pieces += p; };
  // The id passed in reaches the signer as hzjz, and the signed bytes arrive through write.
  ASSERT_TRUE(cezih::signBundleTo(echo, R"({"a":1})", "7654321", "inner", write));
  EXPECT_EQ(pieces, R"({"a":1})");
  EXPECT_EQ(echo.hzjz, "7654321");
  auto r = cezih::signBundleTo(failing, "{}", "1", "inner", write);
  ASSERT_FALSE(r);
  // A signer error is wrapped with "sign " and the bundle's name.
  EXPECT_EQ(r.error().Text(), "sign inner: PIN locked");
  r = cezih::signBundleTo(empty, "{}", "1", "inner", write);
  ASSERT_FALSE(r);
  // An empty answer is a failure whose text names the bundle.
  EXPECT_EQ(r.error().Text(), "signer vratio prazan inner body");
  // Neither failure wrote anything, so pieces still holds only the first bundle.
  EXPECT_EQ(pieces, R"({"a":1})");
}
