#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "http/http.h"
#include "http/testpeer.h"

namespace http {
namespace {

using namespace std::chrono_literals;
using testpeer::Server;
using testpeer::TestPKI;

// ---- URLs -------------------------------------------------------------------------------

TEST(URL, ParseErrorsReadLikeGo) {
  struct Case {
    const char* raw;
    const char* err;
  } cases[] = {
      {"http://a b/", R"(parse "http://a b/": invalid character " " in host name)"},
      {"https://h:8x/p", R"(parse "https://h:8x/p": invalid port ":8x" after host)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      {"http://[::1/", R"(parse "http://[::1/": missing ']' in host)"},
      // The quoted URL has its password hidden, and no cause quotes a part of one.
      {"https://user:pw@host:notaport/x", R"(parse "https://user:***@host:notaport/x": invalid port ":notaport" after host)"},
      {"https://u:pa/ss@host/x", R"(parse "https://u:***@host/x": net/url: invalid userinfo)"},
      {"https://u:p%zz@h/", R"(parse "https://u:***@h/": net/url: invalid userinfo)"},
      // An odd port with an "@" further on is taken for a password cut short, rather than shown.
      {"https://h:bad/x?to=http://a:b0b@c/", R"(parse "https://h:***@c/": net/url: invalid userinfo)"},
      {"https://h:bad/x?to=http://c/", R"(parse "https://h:bad/x?to=http://c/": invalid port ":bad" after host)"},
  };
  for (const auto& c : cases) {
    auto u = URL::Parse(c.raw);
    ASSERT_FALSE(u) << c.raw;
    EXPECT_EQ(u.error().Text(), c.err);
  }
}

// Every URL the agent shows has its password as "***": a URL that parses through Redacted,
// one that does not in its parse error, both by base::HideURLPasswords.
TEST(URL, PasswordsAreHiddenWhetherTheURLParsesOrNot) {
  struct Case {
    const char* raw;
    const char* hidden;
    const char* secret;  // never shown; empty where nothing is hidden
    bool parses;
  } cases[] = {
      {"https://user:pw@host/x", "https://user:***@host/x", "pw", true},
      {"https://user:pw@host:notaport/x", "https://user:***@host:notaport/x", "pw", false},
      {"wss://user:pw@host:8443/bridge?x=1#f", "wss://user:***@host:8443/bridge?x=1#f", "pw", true},
      {"https://host:8443/x", "https://host:8443/x", "", true},
      {"https://token@host/x", "https://token@host/x", "", true},
      {"https://user:@host/", "https://user:***@host/", "", true},
      {"http://u:p4ss@[::1]:9443/x", "http://u:***@[::1]:9443/x", "p4ss", true},
      {"http://u:p4ss@[::1:9443/x", "http://u:***@[::1:9443/x", "p4ss", false},
      {"http://[::1]:9443/a@b", "http://[::1]:9443/a@b", "", true},
      {"https://u:p@s:s@host/a@b", "https://u:***@host/a@b", "p@s:s", true},
      {"https://u:p%40s%3As@host/", "https://u:***@host/", "p%40s", true},
      {"https://u:p%zzs@host/", "https://u:***@host/", "p%zzs", false},
      {"https://u:pa ss@host/", "https://u:***@host/", "pa ss", false},
      // What ends a URL in prose may stand in a password too.
      {"https://fuser:pw\"x@host/", "https://fuser:***@host/", "pw\"x", false},
      {"ws://hubuser:Cl<oud>Pw7@hub/ws", "ws://hubuser:***@hub/ws", "Cl<oud>Pw7", false},
      {"https://u:p\tw\n@host/", "https://u:***@host/", "p\tw\n", false},
      // A raw "/", "?" or "#" cuts the authority short: the user part runs on to the "@".
      {"https://u:pa/ss@host/x", "https://u:***@host/x", "pa/ss", false},
      {"https://u:pa#ss@host", "https://u:***@host", "pa#ss", false},
      {"https://u:pa:/ss@host", "https://u:***@host", "pa:/ss", true},
      {"https://host/x?next=http://a:b0b@c/", "https://host/x?next=http://a:***@c/", "b0b", true},
      {"//u:pw@host/x", "//u:***@host/x", "pw", true},
      {"mailto:a:b@c", "mailto:a:b@c", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::HideURLPasswords(c.raw), c.hidden) << c.raw;
    auto u = URL::Parse(c.raw);
    ASSERT_EQ(u.has_value(), c.parses) << c.raw;
    const std::string shown = u ? u->Redacted() : u.error().Text();
    if (u) {
      EXPECT_EQ(shown, c.hidden);
    } else {
      EXPECT_TRUE(shown.starts_with("parse " + base::Quote(c.hidden) + ": ")) << shown;
    }
    if (*c.secret) {
      EXPECT_EQ(shown.find(c.secret), std::string::npos) << shown;
    }
  }
  // Inside a longer text every URL is hidden, and the text around it is left as it was.
  EXPECT_EQ(base::HideURLPasswords("see https://a:1@h1/ and \"ws://b:2@h2:x/\", mail x:y@z"),
            "see https://a:***@h1/ and \"ws://b:***@h2:x/\", mail x:y@z");
  // A quote does not end a URL, since a password may hold one: after a URL without a path
  // the text is hidden up to its next "@".
  EXPECT_EQ(base::HideURLPasswords("see https://a:1@h1 and \"ws://b:2@h2:x\", mail x:y@z"),
            "see https://a:***@h1 and \"ws://b:***@z");
}

TEST(URL, PartsAndPrinting) {
  auto u = URL::Parse("HTTPS://user:pw@Host.example:8443/a/b%20c?x=1&y#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "https");
  EXPECT_EQ(u->Hostname(), "Host.example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->String(), "https://user:pw@Host.example:8443/a/b%20c?x=1&y#frag");
  EXPECT_EQ(u->Redacted(), "https://user:***@Host.example:8443/a/b%20c?x=1&y#frag");
  EXPECT_EQ(u->RequestURI(), "/a/b%20c?x=1&y");

  auto v6 = URL::Parse("http://[::1]:9443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "9443");
  EXPECT_EQ(v6->RequestURI(), "/");

  auto spaced = URL::Parse("http://h/a b?q=x y");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->RequestURI(), "/a%20b?q=x%20y");

  auto rel = URL::Parse("foo/api");  // no scheme: a relative reference, refused only when sent
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->String(), "foo/api");
}

TEST(URL, ResolvesReferencesByRFC3986) {
  auto base = URL::Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},             {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},      {"#s", "http://a/b/c/d;p?q#s"}, {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},         {"../../../g", "http://a/g"},   {"", "http://a/b/c/d;p?q"},
      {"https://x:1/y", "https://x:1/y"}, {"g/./h/../i", "http://a/b/c/g/i"},
  };
  for (const auto& c : cases) {
    auto ref = URL::Parse(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    EXPECT_EQ(base->ResolveReference(*ref).String(), c.want) << c.ref;
  }
}

TEST(Request, NewRequestChecksMethodAndURL) {
  auto bad = NewRequest(base::Context::Background(), "BAD METHOD", "http://h/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), R"(net/http: invalid method "BAD METHOD")");
  auto badURL = NewRequest(base::Context::Background(), "POST", "http://a b/x");
  ASSERT_FALSE(badURL);
  EXPECT_EQ(badURL.error().Text(), R"(parse "http://a b/x": invalid character " " in host name)");
  auto ok = NewRequest(base::Context::Background(), "", "http://h:/x", "body");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Method, "GET");
  EXPECT_EQ(ok->URL.Host, "h");
  EXPECT_EQ(ok->Body, "body");
}

TEST(Header, CaseInsensitiveAndMultiValued) {
  Header h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("SET-COOKIE"), "a=1");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("content-type", "application/json");
  EXPECT_EQ(h.Values("Content-Type"), std::vector<std::string>{"application/json"});
  h.Del("SET-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Get("Missing"), "");
}

// ---- Cookie jar -------------------------------------------------------------------------

class JarTest : public ::testing::Test {
 protected:
  CookieJar::Clock::time_point now = CookieJar::Clock::from_time_t(1'800'000'000);
  CookieJar jar{[this] { return now; }};

  static URL u(const char* raw) { return *URL::Parse(raw); }
  void set(const char* url, std::vector<std::string> lines) { jar.SetCookies(u(url), lines); }
  std::string get(const char* url) { return jar.CookieHeader(u(url)); }
};

TEST_F(JarTest, DomainRules) {
  set("https://www.example.com/", {"host=1", "dom=2; Domain=.Example.com", "evil=3; Domain=other.com",
                                   "tld=4; Domain=com.", "bad value=5"});
  EXPECT_EQ(get("https://www.example.com/"), "host=1; dom=2");
  EXPECT_EQ(get("https://api.example.com/"), "dom=2");
  EXPECT_EQ(get("https://example.com/"), "dom=2");
  EXPECT_EQ(get("https://notexample.com/"), "");
  EXPECT_EQ(get("https://other.com/"), "");

  // On an IP address a Domain attribute must name the address itself.
  set("http://127.0.0.1:8080/", {"ip=1; Domain=127.0.0.1", "sub=2; Domain=0.0.1"});
  EXPECT_EQ(get("http://127.0.0.1:9999/"), "ip=1");
}

TEST_F(JarTest, PathSecureAndOrder) {
  set("https://h.example/app/login", {"def=1", "api=2; Path=/api", "root=3; Path=/", "sec=4; Secure; Path=/"});
  EXPECT_EQ(get("https://h.example/app"), "def=1; root=3; sec=4");
  EXPECT_EQ(get("https://h.example/api/x"), "api=2; root=3; sec=4");
  EXPECT_EQ(get("https://h.example/apix"), "root=3; sec=4");
  EXPECT_EQ(get("http://h.example/api"), "api=2; root=3");  // no secure cookie over http
}

TEST_F(JarTest, ExpiryReplacementAndDeletion) {
  set("https://h/", {"a=1; Max-Age=60", "b=2; Expires=Wed, 01 Jan 2098 00:00:00 GMT", "c=3"});
  EXPECT_EQ(get("https://h/"), "a=1; b=2; c=3");
  set("https://h/", {"c=new"});
  EXPECT_EQ(get("https://h/"), "a=1; b=2; c=new");  // replaced in place, order kept
  now += 61s;
  EXPECT_EQ(get("https://h/"), "b=2; c=new");
  set("https://h/", {"b=x; Max-Age=0", "c=x; Expires=Thu, 01 Jan 1970 00:00:00 GMT"});
  EXPECT_EQ(get("https://h/"), "");
}

// "Never expires" dates beyond the clock's range are clamped: the cookie lives and does not
// delete a live cookie of the same name.
TEST_F(JarTest, FarFutureExpiryIsClamped) {
  set("https://h/", {"s=1", "far=1; Expires=Fri, 31 Dec 9999 23:59:59 GMT"});
  EXPECT_EQ(get("https://h/"), "s=1; far=1");
  set("https://h/", {"s=2; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "t=1; Expires=Sat, 01 Jan 2263 00:00:00 GMT"});
  EXPECT_EQ(get("https://h/"), "s=2; far=1; t=1");
  now += std::chrono::hours(24 * 365 * 200);
  EXPECT_EQ(get("https://h/"), "s=2; far=1; t=1");
}

// ---- Against a real server --------------------------------------------------------------

std::shared_ptr<CurlTransport> trusting(TransportOptions o = {}) {
  o.TLS.Roots = testpeer::LoadPool(TestPKI().caCert);
  o.ProxyFromEnvironment = false;
  return std::make_shared<CurlTransport>(std::move(o));
}

Request request(const std::string& method, const std::string& url, std::string body = {},
                base::Context ctx = base::Context::Background()) {
  auto r = NewRequest(ctx, method, url, std::move(body));
  EXPECT_TRUE(r) << url;
  return *r;
}

nlohmann::json echoed(const Response& r) { return nlohmann::json::parse(r.Body); }

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new Server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static Server* server;
};
Server* ServerTest::server = nullptr;

TEST_F(ServerTest, TrustStoreDecidesVerification) {
  const auto& pki = TestPKI();
  struct Case {
    const char* name;
    bool systemRoots;
    std::string roots;         // extra roots file, or empty
    std::string sslCertFile;   // SSL_CERT_FILE, or empty for unset
    bool ok;
  } cases[] = {
      {"system roots do not know the test CA", true, "", "", false},
      {"SSL_CERT_FILE names the test CA", true, "", pki.caCert, true},
      {"test CA added to the system roots", true, pki.caCert, "", true},
      {"only another CA", false, pki.otherCACert, "", false},
      {"only the test CA", false, pki.caCert, "", true},
      {"only the test CA, SSL_CERT_FILE ignored", false, pki.otherCACert, pki.caCert, false},
  };
  for (const auto& c : cases) {
    if (c.sslCertFile.empty()) {
      unsetenv("SSL_CERT_FILE");
    } else {
      setenv("SSL_CERT_FILE", c.sslCertFile.c_str(), 1);
    }
    TransportOptions o;
    o.TLS.SystemRoots = c.systemRoots;
    if (!c.roots.empty()) o.TLS.Roots = testpeer::LoadPool(c.roots);
    o.ProxyFromEnvironment = false;
    CurlTransport t(o);
    auto r = t.RoundTrip(request("GET", server->URL("/echo")));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok && !r) {
      EXPECT_NE(r.error().Text().find("SSL certificate problem"), std::string::npos) << r.error().Text();
    }
    if (c.ok && r) {
      EXPECT_EQ(r->StatusCode, 200);
    }
  }
  unsetenv("SSL_CERT_FILE");
}

TEST(TLS, HostNameIsVerified) {
  Server wrong({.cert = TestPKI().wrongNameCert, .key = TestPKI().wrongNameKey});
  Client c(trusting());
  auto r = c.Do(request("GET", wrong.URL("/echo")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("127.0.0.1"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("SSL: no alternative certificate subject name matches"), std::string::npos)
      << r.error().Text();
}

TEST(TLS, ClientCertificateAndContextHook) {
  Server s({.clientCert = Server::Options::ClientCert::Require});
  const auto& pki = TestPKI();

  auto without = Client(trusting()).Do(request("GET", s.URL("/echo")));
  EXPECT_FALSE(without) << "a server that requires a certificate must refuse us";

  TransportOptions o;
  o.TLS.Identity = testpeer::LoadIdentity(pki.clientCert, pki.clientKey);
  auto with = Client(trusting(o)).Do(request("GET", s.URL("/echo")));
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_EQ(echoed(*with)["cert"], "Test Client");
  EXPECT_EQ(echoed(*with)["tls"], "TLSv1.3");

  // The hook the card needs: PKCS#1 v1.5 signatures only, hence TLS 1.2.
  o.TLS.Configure = [](SSL_CTX* ctx) -> base::Result<> {
    if (SSL_CTX_set1_client_sigalgs_list(ctx, "RSA+SHA256:RSA+SHA384:RSA+SHA512") != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
      return base::Fail(base::Error("sigalgs"));
    }
    return {};
  };
  auto restricted = Client(trusting(o)).Do(request("GET", s.URL("/echo")));
  ASSERT_TRUE(restricted) << restricted.error().Text();
  EXPECT_EQ(echoed(*restricted)["cert"], "Test Client");
  EXPECT_EQ(echoed(*restricted)["tls"], "TLSv1.2");

  o.TLS.Configure = [](SSL_CTX*) -> base::Result<> { return base::Fail(base::Error("card not ready")); };
  auto refused = Client(trusting(o)).Do(request("GET", s.URL("/echo")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "Get \"" + s.URL("/echo") + "\": card not ready");
}

TEST(TLS, ConnectionsAreNeverSharedBetweenIdentities) {
  Server s({.clientCert = Server::Options::ClientCert::Request});
  const auto& pki = TestPKI();
  TransportOptions o;
  o.TLS.Identity = testpeer::LoadIdentity(pki.clientCert, pki.clientKey);
  Client card(trusting(o));
  Client plain(trusting());
  for (int i = 0; i < 2; ++i) {
    auto a = card.Do(request("GET", s.URL("/echo")));
    auto b = plain.Do(request("GET", s.URL("/echo")));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(echoed(*a)["cert"], "Test Client");
    EXPECT_TRUE(echoed(*b)["cert"].is_null());
  }
}

TEST_F(ServerTest, KeepAliveReusesOneConnection) {
  for (bool keepAlive : {true, false}) {
    TransportOptions o;
    o.KeepAlive = keepAlive;
    Client c(trusting(o));
    int before = server->Seen()["connections"].get<int>();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Do(request("GET", server->URL("/echo"))));
    int after = server->Seen()["connections"].get<int>();
    EXPECT_EQ(after - before, keepAlive ? 1 : 3) << "keepAlive=" << keepAlive;
  }
}

TEST_F(ServerTest, OnlyTheCallersFieldsGoOut) {
  Client c(trusting());
  auto r = c.Do(request("POST", server->URL("/echo")));
  ASSERT_TRUE(r);
  auto h = echoed(*r)["headers"];
  EXPECT_FALSE(h.contains("accept"));
  EXPECT_FALSE(h.contains("content-type"));
  EXPECT_FALSE(h.contains("expect"));
  EXPECT_EQ(h["content-length"], "0");

  auto req = request("PUT", server->URL("/echo"), std::string(5000, 'x'));
  req.Header.Add("Content-Type", "application/fhir+json");
  req.Header.Add("X-Empty", "");
  r = c.Do(req);
  ASSERT_TRUE(r);
  auto e = echoed(*r);
  EXPECT_EQ(e["method"], "PUT");
  EXPECT_EQ(e["body"].get<std::string>().size(), 5000u);
  EXPECT_EQ(e["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(e["headers"]["x-empty"], "");
  EXPECT_FALSE(e["headers"].contains("expect"));
}

TEST_F(ServerTest, HeaderInjectionIsRefusedBeforeSending) {
  auto req = request("GET", server->URL("/echo"));
  req.Header.Add("X-Bad", "a\r\nInjected: 1");
  size_t before = server->Requests().size();
  auto r = Client(trusting()).Do(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + server->URL("/echo") + "\": net/http: invalid header field value for \"X-Bad\"");
  EXPECT_EQ(server->Requests().size(), before);
}

TEST_F(ServerTest, RedirectsChangeMethodLikeGo) {
  struct Case {
    const char* method;
    int status;
    const char* wantMethod;
    bool keepsBody;
  } cases[] = {
      {"POST", 301, "GET", false}, {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},  {"HEAD", 302, "HEAD", false}, {"GET", 303, "GET", false},
      {"POST", 307, "POST", true}, {"POST", 308, "POST", true}, {"PATCH", 307, "PATCH", true},
  };
  Client c(trusting());
  for (const auto& cs : cases) {
    // A relative Location, resolved against the redirecting request's URL.
    auto req = request(cs.method, server->URL(fmt::format("/redirect?status={}&to=..%2Fecho%3Fhop%3D2", cs.status)),
                       cs.method == std::string("HEAD") ? "" : "the body");
    req.Header.Add("X-Trace", "t1");
    req.Header.Add("Content-Type", "text/plain");
    auto r = c.Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Request.Method, cs.wantMethod);
    EXPECT_EQ(r->Request.URL.String(), server->URL("/echo?hop=2"));
    auto seen = server->Requests().back();
    EXPECT_EQ(seen["url"], "/echo?hop=2");
    EXPECT_EQ(seen["method"], cs.wantMethod) << cs.method << " " << cs.status;
    EXPECT_EQ(seen["body"], cs.keepsBody ? "the body" : "") << cs.method << " " << cs.status;
    EXPECT_EQ(seen["headers"]["x-trace"], "t1");
  }
}

TEST_F(ServerTest, RedirectLimit) {
  Client c(trusting());
  size_t before = server->Requests().size();
  auto r = c.Do(request("GET", server->URL("/loop")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"/loop?n=10\": stopped after 10 redirects");
  EXPECT_EQ(server->Requests().size() - before, 10u);

  auto nine = c.Do(request("GET", server->URL("/loop?n=0&max=9")));
  ASSERT_TRUE(nine) << nine.error().Text();
  EXPECT_EQ(nine->Body, "done");
}

// A Location that names a password shows it hidden, whether it parses or not.
TEST_F(ServerTest, RedirectFailuresHideThePasswordOfTheLocation) {
  Client c(trusting());
  server->Route("/to-broken", 302, "", {{"Location", "https://ops:tajna@h:bad/x"}});
  auto r = c.Do(request("GET", server->URL("/to-broken")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"" + server->URL("/to-broken") +
                                  R"(": failed to parse Location header "https://ops:***@h:bad/x": )"
                                  R"(parse "https://ops:***@h:bad/x": invalid port ":bad" after host)");

  const std::string self = fmt::format("https://ops:tajna@127.0.0.1:{}/self", server->Port());
  server->Route("/self", 302, "", {{"Location", self}});
  r = c.Do(request("GET", server->URL("/self")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            fmt::format("Get \"https://ops:***@127.0.0.1:{}/self\": stopped after 10 redirects", server->Port()));
}

TEST_F(ServerTest, CookiesTravelAcrossRedirects) {
  auto jar = std::make_shared<CookieJar>();
  Client c(trusting(), jar);
  auto r = c.Do(request("POST", server->URL("/redirect?status=302&to=%2Fecho&cookie=sid%3Dabc%3B%20Path%3D%2F"), "x"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(echoed(*r)["headers"]["cookie"], "sid=abc");
  auto again = c.Do(request("GET", server->URL("/echo")));
  ASSERT_TRUE(again);
  EXPECT_EQ(echoed(*again)["headers"]["cookie"], "sid=abc");

  Client noJar(trusting());
  auto none = noJar.Do(request("GET", server->URL("/redirect?status=302&to=%2Fecho&cookie=sid%3Dabc")));
  ASSERT_TRUE(none);
  EXPECT_FALSE(echoed(*none)["headers"].contains("cookie"));
}

TEST_F(ServerTest, CredentialsStayOnTheSameHost) {
  Client c(trusting());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::string to = fmt::format("https://{}:{}/echo", host, server->Port());
    auto req = request("GET", server->URL("/redirect?status=302&to=" + to));
    req.Header.Add("Authorization", "Bearer secret");
    req.Header.Add("X-Other", "1");
    auto r = c.Do(req);
    ASSERT_TRUE(r) << r.error().Text();
    auto h = echoed(*r)["headers"];
    EXPECT_EQ(h.contains("authorization"), std::string(host) == "127.0.0.1") << host;
    EXPECT_EQ(h["x-other"], "1");
  }
}

// Credentials go only to the scheme, host and port they were made for, as curl sends them:
// the first hop that leaves that origin drops them for good, and a redirect that would take
// a body holding one elsewhere is refused before anything goes there.
TEST(Redirects, CredentialsStayOnTheirOrigin) {
  Server home({.alsoPlain = true}), other;
  const std::string origin = fmt::format("https://127.0.0.1:{}", home.Port());
  const std::string elsewhereHost = fmt::format("https://localhost:{}/echo", home.Port());
  other.Route("/back-home", 302, "", {{"Location", home.URL("/echo")}});
  struct Case {
    const char* name;
    int status;
    std::string location;
    bool secretBody;
    bool refused;
    bool credentials = false;  // Authorization and Cookie arrive at the end
    bool body = false;         // the body arrives at the end
  } cases[] = {
      {"same origin", 307, "/echo", true, false, true, true},
      {"same origin, written out", 308, home.URL("/echo"), true, false, true, true},
      {"plain HTTP on the same host and port", 302, home.PlainURL("/echo"), false, false},
      {"plain HTTP, a body without credentials", 307, home.PlainURL("/echo"), false, false, false, true},
      {"plain HTTP, a body with credentials", 307, home.PlainURL("/echo"), true, true},
      {"plain HTTP, the body left behind", 303, home.PlainURL("/echo"), true, false},
      {"another port", 302, other.URL("/echo"), false, false},
      {"another port, a body with credentials", 308, other.URL("/echo"), true, true},
      {"another host, a body with credentials", 307, elsewhereHost, true, true},
      {"back from another port", 307, other.URL("/back-home"), false, false},
  };
  Client c(trusting());
  int n = 0;
  for (const auto& cs : cases) {
    const std::string path = fmt::format("/case{}", ++n);
    home.Route(path, cs.status, "", {{"Location", cs.location}});
    auto req = request("POST", home.URL(path), "client_id=c&client_secret=s3cret");
    req.SecretBody = cs.secretBody;
    req.Header.Add("Authorization", "Bearer tok");
    req.Header.Add("Cookie", "sid=1");
    req.Header.Add("X-Trace", "t1");
    const size_t before = home.Requests().size() + other.Requests().size();
    auto r = c.Do(req);
    if (cs.refused) {
      ASSERT_FALSE(r) << cs.name;
      const std::string to = cs.location.starts_with("/") ? home.URL(cs.location) : cs.location;
      EXPECT_EQ(r.error().Text(), "Post \"" + home.URL(path) + "\": redirect to \"" + to +
                                      "\" refused: the request body holds credentials, which go only to " + origin)
          << cs.name;
      EXPECT_EQ(home.Requests().size() + other.Requests().size(), before + 1) << cs.name;
      continue;
    }
    ASSERT_TRUE(r) << cs.name << ": " << r.error().Text();
    auto seen = echoed(*r);
    EXPECT_EQ(seen["tls"].is_null(), cs.location.starts_with("http:")) << cs.name;
    EXPECT_EQ(seen["headers"].contains("authorization"), cs.credentials) << cs.name;
    EXPECT_EQ(seen["headers"].contains("cookie"), cs.credentials) << cs.name;
    EXPECT_EQ(seen["headers"]["x-trace"], "t1") << cs.name;
    EXPECT_EQ(seen["body"], cs.body ? "client_id=c&client_secret=s3cret" : "") << cs.name;
  }
}

TEST_F(ServerTest, TimeOutsAndCancellation) {
  const std::string url = server->URL("/sleep?ms=5000");
  using Clock = std::chrono::steady_clock;

  auto start = Clock::now();
  auto r = Client(trusting(), nullptr, 300ms).Do(request("GET", url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(r.error().Text(),
            "Get \"" + url + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
  EXPECT_LT(Clock::now() - start, 2s);

  auto [dctx, dcancel] = base::WithTimeout(base::Context::Background(), 300ms);
  r = Client(trusting()).Do(request("GET", url, "", dctx));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": context deadline exceeded");
  dcancel();

  auto [cctx, cancel] = base::WithCancel(base::Context::Background());
  start = Clock::now();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  r = Client(trusting()).Do(request("POST", url, "x", cctx));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled()));
  EXPECT_EQ(r.error().Text(), "Post \"" + url + "\": context canceled");
  EXPECT_LT(Clock::now() - start, 2s);

  // A context that has already ended sends nothing.
  size_t before = server->Requests().size();
  r = Client(trusting()).Do(request("GET", server->URL("/echo"), "", cctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(server->Requests().size(), before);

  TransportOptions o;
  o.RequestTimeout = 300ms;
  r = Client(trusting(o)).Do(request("GET", url));
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  // "Operation timed out ...", or "SSL connection timeout" when the handshake is slow.
  EXPECT_NE(r.error().Text().find("time"), std::string::npos) << r.error().Text();
}

// Listens on loopback, so the kernel accepts connections, and never reads or writes: a
// server that never answers the TLS handshake.
class MuteListener {
 public:
  MuteListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("mute listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~MuteListener() { close(fd_); }
  MuteListener(const MuteListener&) = delete;
  MuteListener& operator=(const MuteListener&) = delete;
  std::string URL() const { return fmt::format("https://127.0.0.1:{}/", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A request waits in the kernel without a time-out of its own; the cancellation from
// another thread wakes it, whether the server never finishes the handshake or never answers.
TEST_F(ServerTest, CancellationWakesAWaitingRequest) {
  MuteListener mute;
  const std::string urls[] = {mute.URL(), server->URL("/silent")};
  for (const auto& url : urls) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = Client(trusting()).Do(request("POST", url, "x", ctx));
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled())) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "Post \"" + url + "\": context canceled");
    EXPECT_LT(took, 10s) << url;  // curl's own limits are 30 s and none
  }
}

// While it waits, a request's thread sleeps: it wakes for curl's timers, not every few
// milliseconds to look at its context.
TEST_F(ServerTest, AWaitingRequestSleeps) {
  MuteListener mute;
  auto transport = trusting();
  Client c(transport);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::thread> waiting;
  for (const std::string& url : {mute.URL(), server->URL("/silent")}) {
    waiting.emplace_back([&c, url, ctx = ctx] {
      auto [job, done] = base::WithTimeout(ctx, 60s);
      auto r = c.Do(request("GET", url, "", job));
      done();
      EXPECT_TRUE(!r && base::Is(r.error(), base::ErrCanceled())) << url;
    });
  }
  // Both are sent and waiting by then, on a busy machine too.
  std::this_thread::sleep_for(500ms);
  const uint64_t before = transport->Wakeups();
  std::this_thread::sleep_for(1s);
  const uint64_t woke = transport->Wakeups() - before;
  cancel();
  for (auto& t : waiting) t.join();
  // A look at the context every 50 ms would be 40 wake-ups here; a few a second are allowed.
  EXPECT_LE(woke, 4u);
}

// curl's own time-out carries curl's message: only a context whose deadline has passed
// reads as "context deadline exceeded".
TEST(Transport, CurlsTimeOutIsNotTheContextsDeadline) {
  MuteListener mute;
  const std::string url = mute.URL();
  struct Case {
    const char* name;
    std::chrono::milliseconds connectTimeout, deadline;
    bool contextsOwn;
  } cases[] = {
      {"curl's connect time-out first", 300ms, 20s, false},
      {"the context's deadline first", 20s, 300ms, true},
  };
  for (const auto& c : cases) {
    TransportOptions o;
    o.ConnectTimeout = c.connectTimeout;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), c.deadline);
    auto start = std::chrono::steady_clock::now();
    auto r = Client(trusting(o)).Do(request("GET", url, "", ctx));
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    ASSERT_FALSE(r) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    EXPECT_EQ(base::Is(r.error(), base::ErrDeadlineExceeded()), c.contextsOwn) << c.name;
    EXPECT_EQ(r.error().Text(),
              "Get \"" + url + "\": " + (c.contextsOwn ? "context deadline exceeded" : "SSL connection timeout"));
  }
}

// A JSON reader reads what arrived (it does not parse); the error tells everyone else.
TEST_F(ServerTest, BodyCutShortKeepsWhatArrived) {
  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/partial", "abc"},          // Content-Length 100, 3 bytes, then the connection closes
      {"/chunked-cut", "abcdef"},   // the second chunk promises 16 bytes and brings 3
  };
  for (const auto& c : cases) {
    const std::string url = server->URL(c.path);
    auto r = Client(trusting()).Do(request("GET", url));
    ASSERT_TRUE(r) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body, c.body);
    ASSERT_TRUE(r->BodyError.has_value()) << c.path;
    EXPECT_TRUE(r->BodyError->Text().starts_with("Get \"" + url + "\": response body cut short: "))
        << r->BodyError->Text();
  }
}

// A body framed only by the connection's end is whole over TLS only when the close alert
// came: a connection dropped without it may have cut the body anywhere.
TEST(Transport, CloseDelimitedBodyNeedsTheCloseAlert) {
  Server tlsServer, plainServer({.tls = false});
  struct Case {
    bool tls;
    TLSVersion version;
    const char* end;
    int bytes;
    bool whole;
    bool length = false;  // a Content-Length frames it as well
  } cases[] = {
      {true, TLSVersion::TLS13, "close", 5000, true},  {true, TLSVersion::TLS13, "drop", 5000, false},
      {true, TLSVersion::TLS13, "close", 0, true},     {true, TLSVersion::TLS13, "drop", 0, false},
      {true, TLSVersion::TLS12, "close", 5000, true},  {true, TLSVersion::TLS12, "drop", 5000, false},
      {false, TLSVersion::TLS13, "close", 5000, true}, {false, TLSVersion::TLS13, "drop", 5000, true},
      // Many servers drop the connection after a body of announced length: that body is whole.
      {true, TLSVersion::TLS13, "drop", 5000, true, true},
  };
  for (const auto& cs : cases) {
    const Server& s = cs.tls ? tlsServer : plainServer;
    const std::string url = s.URL(fmt::format("/close-delimited?bytes={}&end={}{}", cs.bytes, cs.end,
                                              cs.length ? "&length" : ""));
    TransportOptions o;
    o.TLS.MaxVersion = cs.version;
    auto r = Client(trusting(o)).Do(request("GET", url));
    ASSERT_TRUE(r) << url << ": " << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body, std::string(static_cast<size_t>(cs.bytes), 'd')) << url;
    EXPECT_EQ(r->BodyError.has_value(), !cs.whole) << url << (cs.version == TLSVersion::TLS12 ? " TLS 1.2" : "");
    if (r->BodyError) {
      EXPECT_EQ(r->BodyError->Text(), "Get \"" + url + "\": response body cut short: " +
                                          "connection closed without the TLS close alert (close_notify)");
    }
  }
}

// An endless body ends at the time-out, the client's or the caller's, not later.
TEST_F(ServerTest, EndlessBodyEndsAtTheTimeOut) {
  using Clock = std::chrono::steady_clock;
  const std::string url = server->URL("/endless");
  struct Case {
    const char* name;
    std::chrono::milliseconds clientTimeout, callerTimeout;
    std::string cause;
  } cases[] = {
      {"client time-out", 1000ms, 0ms,
       "context deadline exceeded (Client.Timeout or context cancellation while reading body)"},
      {"caller's deadline", 0ms, 1000ms, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    // A connection made beforehand, so that on a busy machine the header surely arrives in time.
    Client client(trusting(), nullptr, c.clientTimeout);
    ASSERT_TRUE(client.Do(request("GET", server->URL("/echo"))));
    auto [ctx, cancel] = c.callerTimeout.count() > 0 ? base::WithTimeout(base::Context::Background(), c.callerTimeout)
                                                      : base::WithCancel(base::Context::Background());
    auto start = Clock::now();
    auto r = client.Do(request("GET", url, "", ctx));
    cancel();
    EXPECT_LT(Clock::now() - start, 3000ms) << c.name;
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    ASSERT_TRUE(r->BodyError.has_value()) << c.name;
    EXPECT_TRUE(base::Is(*r->BodyError, base::ErrDeadlineExceeded())) << c.name;
    EXPECT_EQ(r->BodyError->Text(), "Get \"" + url + "\": response body cut short: " + c.cause);
  }
}

// Past the bound a request fails whether the length was announced or not; at the bound it
// succeeds.
TEST_F(ServerTest, BodiesAreBounded) {
  TransportOptions o;
  o.MaxBodyBytes = 1000;
  Client c(trusting(o));
  server->Route("/at-bound", 200, std::string(1000, 'a'), {{"Content-Length", "1000"}});
  server->Route("/over-bound", 200, std::string(1001, 'a'), {{"Content-Length", "1001"}});
  server->Route("/over-bound-chunked", 200, std::string(1001, 'a'));
  struct Case {
    const char* path;
    bool ok;
  } cases[] = {{"/at-bound", true}, {"/over-bound", false}, {"/over-bound-chunked", false}, {"/endless", false}};
  for (const auto& cs : cases) {
    const std::string url = server->URL(cs.path);
    auto r = c.Do(request("GET", url));
    ASSERT_EQ(r.has_value(), cs.ok) << cs.path;
    if (cs.ok) {
      EXPECT_EQ(r->Body.size(), 1000u);
      EXPECT_FALSE(r->BodyError.has_value());
    } else {
      EXPECT_EQ(r.error().Text(), "Get \"" + url + "\": response body larger than the limit of 1000 bytes");
    }
  }
}

// A request's own bound holds below the transport's, also after a redirect, and names
// itself; one above the transport's does not raise it.
TEST_F(ServerTest, RequestBoundsItsReply) {
  TransportOptions o;
  o.MaxBodyBytes = 2000;
  Client c(trusting(o));
  server->Route("/at-bound", 200, std::string(1000, 'a'), {{"Content-Length", "1000"}});
  server->Route("/over-bound", 200, std::string(1001, 'a'), {{"Content-Length", "1001"}});
  server->Route("/over-bound-chunked", 200, std::string(1001, 'a'));
  server->Route("/over-transport", 200, std::string(2001, 'a'));
  struct Case {
    std::string path;
    size_t bound;
    const char* fails;  // the limit the error names; nullptr: the reply is read whole
  } cases[] = {{"/at-bound", 1000, nullptr},
               {"/over-bound", 1000, "1000"},
               {"/over-bound-chunked", 1000, "1000"},
               {"/redirect?status=302&to=%2Fover-bound", 1000, "1000"},
               {"/over-bound", 0, nullptr},
               {"/over-transport", 5000, "2000"}};
  for (const auto& cs : cases) {
    auto req = request("GET", server->URL(cs.path));
    req.MaxBodyBytes = cs.bound;
    auto r = c.Do(req);
    ASSERT_EQ(r.has_value(), cs.fails == nullptr) << cs.path;
    if (!cs.fails) continue;
    const std::string last = cs.path.starts_with("/redirect") ? "/over-bound" : cs.path;
    EXPECT_EQ(r.error().Text(), fmt::format("Get \"{}\": response body larger than the limit of {} bytes",
                                            server->URL(last), cs.fails));
  }
  // The failed reads leave the transport usable.
  auto after = c.Do(request("GET", server->URL("/at-bound")));
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Body.size(), 1000u);
}

// Peak resident size of this process in kB; writing 5 to clear_refs sets it to the current size.
long peakKB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A reply of unknown length that runs past the bound costs about the bound, not the twice
// as much that growing a string by doubling holds while it copies.
TEST_F(ServerTest, OverLimitReplyCostsAboutTheBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory hides the figure";
#endif
  TransportOptions o;
  o.MaxBodyBytes = size_t{16} << 20;
  Client c(trusting(o));
  ASSERT_TRUE(c.Do(request("GET", server->URL("/echo"))));  // TLS and curl set up beforehand
  const long before = peakKB(true);
  auto r = c.Do(request("GET", server->URL("/endless?fast")));
  const long grown = peakKB(false) - before;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("response body larger than the limit of 16777216 bytes"), std::string::npos)
      << r.error().Text();
  EXPECT_LT(double(grown) * 1024, 1.25 * double(o.MaxBodyBytes)) << grown << " kB";
}

// Runs in a child process under an address-space limit: a reply there is no memory for
// fails its own request, and the next request on the same client works.
[[noreturn]] void replyWithoutMemory(const Server& s) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    std::_Exit(1);
  };
  Client c(trusting());
  if (!c.Do(request("GET", s.URL("/echo")))) fail("no first request");  // TLS and curl set up beforehand
  std::ifstream status("/proc/self/status");
  long vmKB = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmSize:")) vmKB = std::atol(line.c_str() + 7);
  }
  const rlim_t limit = static_cast<rlim_t>(vmKB) * 1024 + (rlim_t{64} << 20);
  const rlimit rl{limit, limit};
  if (vmKB <= 0 || setrlimit(RLIMIT_AS, &rl) != 0) fail("cannot limit the address space");
  // One reply announces 250 MiB; one of unknown length grows past what is left.
  for (const char* path : {"/announced", "/endless?fast"}) {
    const std::string url = s.URL(path);
    auto r = c.Do(request("GET", url));
    if (r) fail(fmt::format("{}: succeeded with {} bytes", path, r->Body.size()));
    if (r.error().Text() != "Get \"" + url + "\": not enough memory for the reply") fail(r.error().Text());
    auto next = c.Do(request("GET", s.URL("/echo")));
    if (!next) fail(fmt::format("after {}: {}", path, next.error().Text()));
    if (next->StatusCode != 200) fail(fmt::format("after {}: status {}", path, next->StatusCode));
  }
  std::_Exit(0);
}

TEST(Transport, NoMemoryForTheReplyFailsOnlyThatRequest) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory does not run under an address-space limit";
#endif
  Server s;
  s.Route("/announced", 200, std::string(100, 'x'), {{"Content-Length", std::to_string(250 << 20)}});
  EXPECT_EXIT(replyWithoutMemory(s), ::testing::ExitedWithCode(0), "");
}

TEST(Transport, FailuresNameMethodAndURL) {
  // A port that was just free: nothing listens there.
  int port;
  {
    Server s({.tls = false});
    port = s.Port();
  }
  Client c(trusting());
  auto r = c.Do(request("POST", fmt::format("http://127.0.0.1:{}/x", port), "b"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with(fmt::format("Post \"http://127.0.0.1:{}/x\": ", port))) << r.error().Text();

  r = c.Do(request("GET", fmt::format("https://user:secret@127.0.0.1:{}/", port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().find("secret"), std::string::npos) << r.error().Text();
  EXPECT_NE(r.error().Text().find("user:***@"), std::string::npos);

  r = c.Do(request("GET", "ftp://h/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(Get "ftp://h/x": unsupported protocol scheme "ftp")");
  r = c.Do(request("POST", "foo/api"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), R"(Post "foo/api": unsupported protocol scheme "")");
}

TEST(Transport, ConcurrentUseOverHTTPAndHTTPS) {
  for (bool tls : {false, true}) {
    Server s({.tls = tls});
    // System roots and the test CA together: both lookups run from many threads.
    Client c(trusting());
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        for (int j = 0; j < 3; ++j) {
          auto r = c.Do(request("POST", s.URL("/echo"), std::to_string(i)));
          if (r && echoed(*r)["body"] == std::to_string(i)) ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 24) << "tls=" << tls;
  }
}

}  // namespace
}  // namespace http
