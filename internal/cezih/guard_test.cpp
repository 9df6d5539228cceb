#include "cezih/guard.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/testpeer.h"

namespace cezih {
namespace {

using http::testpeer::Server;
using http::testpeer::TestPKI;

TEST(JeCertHost, TestHostsAndProductionHosts) {
  struct Case {
    const char* host;
    bool test;
  } cases[] = {
      {"certws2.cezih.hr", true},      {"  CERTWS2.Cezih.HR\t", true},  {"cert.cezih.hr", true},
      {"certsso.cezih.hr", true},      {"ws.cezih.hr", false},          {"cert.example.com", false},
      {"certcezih.hr", false},         {"cert.cezih.hr.evil.com", false}, {"xcert.cezih.hr", false},
      {"127.0.0.1", false},            {"cezih.hr", false},             {"cert", false},
      {"", false},
      // Only plain host names: no escapes, user info, brackets, slashes or white space inside.
      {"cert.evil.com%2f.cezih.hr", false}, {"a@evil.com@certsso.cezih.hr", false}, {"[cert.cezih.hr]", false},
      {"cert.evil.com/.cezih.hr", false},   {"cert.evil.com\\.cezih.hr", false}, {"cert x.cezih.hr", false},
      {"cert\n.cezih.hr", false},          {"cert\x01.cezih.hr", false},       {"cert\xC4\x8D.cezih.hr", false},
      {"cert_a.cezih.hr", false},
  };
  for (const auto& c : cases) EXPECT_EQ(JeCertHost(c.host), c.test) << '"' << c.host << '"';
}

TEST(Produkcija, SwitchTravelsInTheContext) {
  auto bg = base::Context::Background();
  EXPECT_FALSE(ProdukcijaUkljucena(bg));
  auto on = SaProdukcijom(bg, true);
  EXPECT_TRUE(ProdukcijaUkljucena(on));
  auto [child, cancel] = base::WithTimeout(on, std::chrono::seconds(60));
  EXPECT_TRUE(ProdukcijaUkljucena(child));
  EXPECT_FALSE(ProdukcijaUkljucena(SaProdukcijom(child, false)));
  EXPECT_FALSE(ProdukcijaUkljucena(bg)) << "the parent is not changed";
  cancel();
}

// A base transport that answers itself and records what reached it.
class FakeTransport : public http::Transport {
 public:
  base::Result<http::Response> RoundTrip(const http::Request& req) override {
    seen.push_back(req.URL.String());
    http::Response r;
    r.StatusCode = redirectTo.empty() ? 200 : 302;
    if (!redirectTo.empty()) r.Header.Add("Location", redirectTo);
    r.Request = req;
    return r;
  }
  std::vector<std::string> seen;
  std::string redirectTo;
};

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(PostaviCALanac("")); }
  void TearDown() override { (void)PostaviCALanac(""); }

  static http::Request get(const std::string& url, const base::Context& ctx = base::Context::Background()) {
    auto r = http::NewRequest(ctx, "GET", url);
    EXPECT_TRUE(r);
    return *r;
  }
  static base::Context on() { return SaProdukcijom(base::Context::Background(), true); }
  // A base transport like the CEZIH client's: system roots only, so the test CA is
  // trusted only through the production chain.
  static std::shared_ptr<http::CurlTransport> curlBase(std::optional<http::ClientIdentity> id = std::nullopt) {
    http::TransportOptions o;
    o.ProxyFromEnvironment = false;
    o.TLS.Identity = std::move(id);
    return std::make_shared<http::CurlTransport>(std::move(o));
  }
};

TEST_F(GuardTest, CALoading) {
  EXPECT_TRUE(PostaviCALanac(""));
  EXPECT_EQ(trenutniCA(), nullptr);

  ASSERT_TRUE(PostaviCALanac(TestPKI().caCert));
  auto first = trenutniCA();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Size(), 1u);

  auto missing = PostaviCALanac("/nonexistent/ca.pem");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrNemaCALanca()));
  EXPECT_EQ(missing.error().Text(),
            "CEZIH produkcija: nedostaje CA lanac (cezih_ca_path): open /nonexistent/ca.pem: no such file or directory");
  EXPECT_EQ(trenutniCA(), nullptr) << "a failed load leaves no chain, even after a good one";

  auto noCert = PostaviCALanac(TestPKI().caKey);  // PEM, but no certificate in it
  ASSERT_FALSE(noCert);
  EXPECT_TRUE(base::Is(noCert.error(), ErrNemaCALanca()));
  EXPECT_EQ(noCert.error().Text(),
            "CEZIH produkcija: nedostaje CA lanac (cezih_ca_path): u " + TestPKI().caKey + " nema PEM certifikata");

  auto dir = PostaviCALanac(TestPKI().dir);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "CEZIH produkcija: nedostaje CA lanac (cezih_ca_path): read " + TestPKI().dir +
                                    ": is a directory");
}

TEST_F(GuardTest, TestHostsGoToTheBaseUnchanged) {
  auto fake = std::make_shared<FakeTransport>();
  http::Client c(zastiti(fake));
  // No switch, no chain: test hosts still pass, with their port.
  for (const char* url : {"https://certws2.cezih.hr:8443/x?a=1", "https://CERTSSO.CEZIH.HR:9443/"}) {
    auto r = c.Do(get(url));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(fake->seen.back(), url);
  }
  // A production host from a base that cannot be cloned fails once a chain is loaded.
  ASSERT_TRUE(PostaviCALanac(TestPKI().caCert));
  auto r = c.Do(get("https://ws.cezih.hr/x", on()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Get \"https://ws.cezih.hr/x\": CEZIH produkcija: transport "
                              "cezih::(anonymous namespace)::FakeTransport ne podržava TLS postavke");
  EXPECT_EQ(fake->seen.size(), 2u);
}

// A host that is not a plain host name is refused before anything is sent, also with
// production on.
TEST_F(GuardTest, HostsThatAreNotPlainNamesAreRefused) {
  auto fake = std::make_shared<FakeTransport>();
  auto guard = zastiti(fake);
  for (const char* host : {"[cert.cezih.hr]", "[cert.cezih.hr]:443", "cert.evil.com%2f.cezih.hr",
                           "a@evil.com@certsso.cezih.hr", "cert.cezih.hr\\x", "[::1]:443"}) {
    auto req = get("https://certws2.cezih.hr/x", on());
    req.URL.Host = host;
    auto r = guard->RoundTrip(req);
    ASSERT_FALSE(r) << host;
    EXPECT_TRUE(r.error().Text().starts_with("CEZIH: neispravan naziv poslužitelja \"")) << r.error().Text();
  }
  EXPECT_TRUE(fake->seen.empty());
  auto req = get("https://certws2.cezih.hr:8443/x");
  EXPECT_TRUE(guard->RoundTrip(req));
}

TEST_F(GuardTest, RefusedProductionRequestsSendNothing) {
  Server s;
  http::Client c(zastiti(curlBase()));
  const std::string url = s.URL("/echo");
  int tcpBefore = s.Seen()["tcp"].get<int>();

  auto [jobCtx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  struct Case {
    const char* name;
    base::Context ctx;
    const base::Error& want;
  } cases[] = {
      {"no switch", jobCtx, ErrProdukcijaNijeUkljucena()},
      {"switch off", SaProdukcijom(jobCtx, false), ErrProdukcijaNijeUkljucena()},
      {"switch on, no chain", SaProdukcijom(jobCtx, true), ErrNemaCALanca()},
  };
  for (const auto& cs : cases) {
    auto req = get(url, cs.ctx);
    req.Method = "POST";
    req.Body = "{\"resourceType\":\"Bundle\"}";
    auto r = c.Do(req);
    ASSERT_FALSE(r) << cs.name;
    EXPECT_TRUE(base::Is(r.error(), cs.want)) << cs.name;
    EXPECT_EQ(r.error().Text(), "Post \"" + url + "\": " + cs.want.Text()) << cs.name;
  }
  // A test host that redirects to a production host: the second hop is judged on its own.
  auto fake = std::make_shared<FakeTransport>();
  fake->redirectTo = url;
  auto hop = http::Client(zastiti(fake)).Do(get("https://certws2.cezih.hr/x", jobCtx));
  ASSERT_FALSE(hop);
  EXPECT_TRUE(base::Is(hop.error(), ErrProdukcijaNijeUkljucena()));
  EXPECT_EQ(hop.error().Text(), "Get \"" + url + "\": " + ErrProdukcijaNijeUkljucena().Text());

  auto seen = s.Seen();
  EXPECT_TRUE(seen["requests"].empty());
  EXPECT_EQ(seen["tcp"].get<int>(), tcpBefore) << "not even a connection was opened";
  cancel();
}

// A production request goes only over TLS: plain HTTP to a production host is refused
// before a connection is opened, also with the switch on and a chain loaded.
TEST_F(GuardTest, PlainHTTPNeverReachesAProductionHost) {
  Server plain({.tls = false});
  ASSERT_TRUE(PostaviCALanac(TestPKI().caCert));
  const int tcpBefore = plain.Seen()["tcp"].get<int>();
  const std::string url = "http://127.0.0.1:" + std::to_string(plain.Port()) + "/echo";
  http::Client c(zastiti(curlBase()));
  auto r = c.Do(get(url, on()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrProdukcijaBezTLS()));
  EXPECT_EQ(r.error().Text(),
            "Get \"" + url + "\": CEZIH produkcija: zahtjev bez TLS-a odbijen (dopušten je samo https)");
  auto off = c.Do(get(url));
  ASSERT_FALSE(off);
  EXPECT_TRUE(base::Is(off.error(), ErrProdukcijaNijeUkljucena()));

  // A test host's redirect to plain HTTP on a production host stops at that hop; test hosts
  // themselves are judged by name alone.
  auto fake = std::make_shared<FakeTransport>();
  fake->redirectTo = url;
  http::Client viaTestHost(zastiti(fake));
  auto hop = viaTestHost.Do(get("https://certws2.cezih.hr/x", on()));
  ASSERT_FALSE(hop);
  EXPECT_TRUE(base::Is(hop.error(), ErrProdukcijaBezTLS()));
  fake->redirectTo.clear();
  EXPECT_TRUE(viaTestHost.Do(get("http://certws2.cezih.hr/x")));
  EXPECT_EQ(fake->seen, (std::vector<std::string>{"https://certws2.cezih.hr/x", "http://certws2.cezih.hr/x"}));
  EXPECT_EQ(plain.Seen()["tcp"].get<int>(), tcpBefore) << "not even a connection was opened";
}

TEST_F(GuardTest, ProductionGoesOverTLSVerifiedAgainstTheChainOnly) {
  Server s({.clientCert = Server::Options::ClientCert::Require});
  const auto& pki = TestPKI();
  // The base carries the card's identity; the production transport must keep it.
  auto guard = zastiti(curlBase(http::testpeer::LoadIdentity(pki.clientCert, pki.clientKey)));
  http::Client c(guard);

  ASSERT_TRUE(PostaviCALanac(pki.caCert));
  auto r = c.Do(get(s.URL("/echo"), on()));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(nlohmann::json::parse(r->Body)["cert"], "Test Client");

  auto p1 = guard->prodTransport();
  auto p2 = guard->prodTransport();
  ASSERT_TRUE(p1 && p2);
  EXPECT_EQ(*p1, *p2) << "one production transport per pool";

  // Another chain: a new production transport, and the server's CA is no longer trusted,
  // although the system roots (SSL_CERT_FILE) would trust it.
  setenv("SSL_CERT_FILE", pki.caCert.c_str(), 1);
  ASSERT_TRUE(PostaviCALanac(pki.otherCACert));
  auto p3 = guard->prodTransport();
  ASSERT_TRUE(p3);
  EXPECT_NE(*p3, *p1);
  auto refused = c.Do(get(s.URL("/echo"), on()));
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("SSL certificate problem"), std::string::npos) << refused.error().Text();

  // Loading the right chain again makes the next request pass without a restart.
  ASSERT_TRUE(PostaviCALanac(pki.caCert));
  EXPECT_TRUE(c.Do(get(s.URL("/echo"), on())));
}

TEST_F(GuardTest, ConcurrentJobsKeepTheirOwnSwitch) {
  Server s;
  ASSERT_TRUE(PostaviCALanac(TestPKI().caCert));
  http::Client c(zastiti(curlBase()));
  std::atomic<int> wrong{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.emplace_back([&, i] {
      bool prod = i % 2 == 0;
      auto r = c.Do(get(s.URL("/echo"), SaProdukcijom(base::Context::Background(), prod)));
      if (prod ? !r.has_value() : !(r.has_value() == false && base::Is(r.error(), ErrProdukcijaNijeUkljucena()))) {
        ++wrong;
      }
    });
  }
  for (auto& j : jobs) j.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(s.Requests().size(), 4u);
}

class RecordingSigner : public PotpisnikSKontekstom {
 public:
  base::Result<std::string> SignBundleCtx(const base::Context& ctx, std::string_view bundle,
                                          std::string_view hzjz) override {
    sawProduction = ProdukcijaUkljucena(ctx);
    if (hzjz == "fail") return base::Fail(failure);
    return std::string(bundle) + "|signed by " + std::string(hzjz);
  }
  bool sawProduction = false;
  base::Error failure{"ePotpis: odbijeno"};
};

TEST(PotpisnikZaPosao, PassesTheBoundContextAndTheResultUnchanged) {
  auto inner = std::make_shared<RecordingSigner>();
  auto signer = PotpisnikZaPosao(SaProdukcijom(base::Context::Background(), true), inner);
  auto ok = signer->SignBundle("{}", "1234567");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{}|signed by 1234567");
  EXPECT_TRUE(inner->sawProduction);

  auto bad = signer->SignBundle("{}", "fail");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().SameAs(inner->failure));

  auto testJob = PotpisnikZaPosao(base::Context::Background(), inner);
  ASSERT_TRUE(testJob->SignBundle("{}", "1"));
  EXPECT_FALSE(inner->sawProduction);
}

// A signer that returns once its job has ended.
class OutlivesTheJob : public PotpisnikSKontekstom {
 public:
  explicit OutlivesTheJob(base::Context job) : job_(std::move(job)) {}
  base::Result<std::string> SignBundleCtx(const base::Context&, std::string_view bundle, std::string_view) override {
    ++calls;
    job_.Wait();
    return std::string(bundle);
  }
  int calls = 0;

 private:
  base::Context job_;
};

// A signature that comes back after the job's deadline is not used, and none is asked for
// once the deadline has passed, each with a text that says so; a cancelled job keeps its
// own error.
TEST(PotpisnikZaPosao, NothingIsUsedOnceTheJobHasEnded) {
  const auto bg = base::Context::Background();
  auto [job, endJob] = base::WithTimeout(bg, std::chrono::milliseconds(100));
  auto inner = std::make_shared<OutlivesTheJob>(job);
  auto signer = PotpisnikZaPosao(bg, inner, job);
  auto late = signer->SignBundle("{}", "1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "potpis je stigao nakon isteka roka posla — ništa nije poslano u CEZIH");
  EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded()));
  auto after = signer->SignBundle("{}", "1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "rok posla je istekao prije potpisa — ništa nije poslano u CEZIH");
  EXPECT_TRUE(base::Is(after.error(), base::ErrDeadlineExceeded()));
  EXPECT_EQ(inner->calls, 1);
  endJob();

  auto [stopped, stop] = base::WithCancel(bg);
  stop();
  auto canceled = PotpisnikZaPosao(bg, inner, stopped)->SignBundle("{}", "1");
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().Text(), "context canceled");
  EXPECT_EQ(inner->calls, 1);
}

}  // namespace
}  // namespace cezih
