#include "jobs/handler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cezih/client.h"
#include "cezih/guard.h"
#include "logger/logger.h"

namespace jobs {
namespace {

using base::json::Value;

Value run(const Handler& h, const std::string& kind, const Value& params, std::string* err = nullptr) {
  auto r = h.Handle(base::Context::Background(), kind, params, std::nullopt);
  if (!r) {
    if (err) *err = r.error().Text();
    return Value("<error>");
  }
  return *r ? Value::parse(**r) : Value("<none>");
}

std::string errorOf(const Handler& h, const std::string& kind, const Value& params) {
  std::string err;
  run(h, kind, params, &err);
  return err;
}

// A CEZIH client in mock mode: it answers without any request.
std::shared_ptr<cezih::Client> presentClient() {
  return cezih::New("", "", "", "https://certws2.cezih.hr:8443", true);
}

struct PlainSigner : cezih::BundleSigner {
  base::Result<std::string> SignBundle(std::string_view b, std::string_view) override { return std::string(b); }
};

// A signer that also signs with a context, and tells what the context carried.
struct CtxSigner : cezih::BundleSigner, cezih::PotpisnikSKontekstom {
  base::Result<std::string> SignBundle(std::string_view, std::string_view) override { return std::string("no-ctx"); }
  base::Result<std::string> SignBundleCtx(const base::Context& ctx, std::string_view, std::string_view hzjz) override {
    if (hzjz == "fail") return base::Fail(base::Error("odbijeno"));
    return fmt::format("prod={} deadline={} done={}", cezih::ProdukcijaUkljucena(ctx), ctx.Deadline().has_value(), ctx.Done());
  }
};

TEST(Dispatch, UnknownKindsAndVPN) {
  Handler h = New(nullptr, nullptr);
  for (const char* kind : {"cezih.bridge.PING", "cezih.bridge.ping ", "", "cezih.Encounter.create", "x"}) {
    EXPECT_EQ(errorOf(h, kind, Value::object()), std::string("nepoznat job tip: ") + kind);
  }
  for (const char* p : {"{}", "null", R"({"vpn_host":"x","cezih_produkcija":true})"}) {
    EXPECT_EQ(errorOf(h, "cezih.vpn.connect", Value::parse(p)), "VPN connect još nije implementiran");
    EXPECT_EQ(errorOf(h, "cezih.vpn.disconnect", Value::parse(p)), "VPN disconnect još nije implementiran");
  }
}

TEST(Dispatch, PingAndStatusWithoutCardOrClient) {
  Handler h = New(nullptr, nullptr);
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  Value ping = run(h, "cezih.bridge.ping", Value());
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(ping.is_object()) << ping;
  EXPECT_EQ(ping["card"], false);
  EXPECT_EQ(ping["cezih"], false);
  EXPECT_EQ(ping["pong"], true);
  ASSERT_TRUE(ping["timestamp"].is_number_integer());
  EXPECT_GE(ping["timestamp"].get<std::int64_t>(), before);
  EXPECT_LE(ping["timestamp"].get<std::int64_t>(), after);
  EXPECT_EQ(ping.size(), 4u);
  // As written: compact, keys in byte order.
  auto pingText = h.Handle(base::Context::Background(), "cezih.bridge.ping", Value(), std::nullopt);
  ASSERT_TRUE(pingText && *pingText);
  EXPECT_TRUE((*pingText)->starts_with(R"({"card":false,"cezih":false,"pong":true,"timestamp":)")) << **pingText;

  auto status = h.Handle(base::Context::Background(), "cezih.bridge.status", Value(), std::nullopt);
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, R"({"card":"absent","cezih":"unknown","vpn":"unknown"})");

  EXPECT_EQ(run(New(presentClient(), nullptr), "cezih.bridge.ping", Value())["cezih"], true);
}

TEST(Dispatch, StatusReportsTheClientsCheck) {
  EXPECT_EQ(run(New(presentClient(), nullptr), "cezih.bridge.status", Value()),
            Value::parse(R"({"card":"absent","cezih":"authenticated","cezih_mode":"mock","vpn":"unknown"})"));
  // A token endpoint without credentials fails the check before any request.
  auto real = cezih::New("", "", "https://certsso2.cezih.hr/token", "https://certws2.cezih.hr:8443", false);
  EXPECT_EQ(run(New(real, nullptr), "cezih.bridge.status", Value()),
            Value::parse(R"({"card":"absent","cezih":"error","cezih_error":"CEZIH client_id/client_secret nisu postavljeni",)"
                         R"("cezih_mode":"real","vpn":"unknown"})"));
}

Value h_patient(const Handler& h, const std::string& oib) { return run(h, "cezih.patient.get", Value{{"oib", oib}}); }

TEST(Dispatch, PatientLookupChecksItsParameterBeforeTheClient) {
  for (const Handler& h : {New(nullptr, nullptr), New(presentClient(), nullptr)}) {
    EXPECT_EQ(errorOf(h, "cezih.patient.get", Value()), "params.oib obavezan");
    EXPECT_EQ(errorOf(h, "cezih.patient.get", Value::object()), "params.oib obavezan");
    for (const char* p : {R"({"oib":null})", R"({"oib":""})", R"({"oib":12345678901})", R"({"oib":["1"]})"}) {
      EXPECT_EQ(errorOf(h, "cezih.patient.get", Value::parse(p)), "params.oib mora biti string") << p;
    }
  }
  EXPECT_EQ(errorOf(New(nullptr, nullptr), "cezih.patient.get", Value{{"oib", "12345678901"}}),
            "CEZIH klijent nije inicijaliziran");
  auto found = h_patient(New(presentClient(), nullptr), "12345678901");
  EXPECT_EQ(found["source"], "mock");
  EXPECT_EQ(found["fhir"]["id"], "test-12345678901");
  EXPECT_EQ(found["fhir"]["resourceType"], "Patient");
}

TEST(Dispatch, ProductionSwitchOnlyForJSONTrue) {
  const auto bg = base::Context::Background();
  EXPECT_TRUE(cezih::ProdukcijaUkljucena(JobContext(bg, Value{{"cezih_produkcija", true}})));
  for (const char* p : {R"({"cezih_produkcija":"true"})", R"({"cezih_produkcija":1})", R"({"cezih_produkcija":false})", "{}", "null"}) {
    EXPECT_FALSE(cezih::ProdukcijaUkljucena(JobContext(bg, Value::parse(p)))) << p;
  }
  // The job's deadline stays on the context.
  auto [withDeadline, cancel] = base::WithTimeout(bg, std::chrono::seconds(60));
  EXPECT_TRUE(JobContext(withDeadline, Value::object()).Deadline().has_value());
  cancel();
}

TEST(SignerChoice, CardCloudAndUnknownMethods) {
  auto card = std::make_shared<PlainSigner>();
  auto plainCloud = std::make_shared<PlainSigner>();
  auto ctxCloud = std::make_shared<CtxSigner>();
  auto [job, endJob] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));

  // Without a CEZIH client nothing is chosen and nothing fails here.
  Handler none = New(nullptr, nullptr);
  auto r = none.selectSigner(job, Value{{"signing_method", "bogus"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, nullptr);

  Handler h = New(presentClient(), nullptr);
  const std::string cardMissing = "Kartični potpis (TC04) nije konfiguriran — Sign slot nije otvoren";
  const std::string cloudMissing = "Cloud potpis (TC05) nije konfiguriran — provjerite extsigner_enabled u config-u";
  for (const char* p : {"{}", "null", R"({"signing_method":""})", R"({"signing_method":"card"})", R"({"signing_method":7})"}) {
    auto e = h.selectSigner(job, Value::parse(p));
    ASSERT_FALSE(e) << p;
    EXPECT_EQ(e.error().Text(), cardMissing) << p;
  }
  EXPECT_EQ(h.selectSigner(job, Value{{"signing_method", "cloud"}}).error().Text(), cloudMissing);
  EXPECT_EQ(h.selectSigner(job, Value{{"signing_method", "Card"}}).error().Text(),
            "nepoznata signing_method vrijednost: \"Card\" (očekuje 'card' ili 'cloud')");

  h.CardSigner = card;
  h.CloudSigner = plainCloud;
  EXPECT_EQ(*h.selectSigner(job, Value{{"signing_method", "card"}}), card);
  EXPECT_EQ(*h.selectSigner(job, Value::object()), card);
  EXPECT_EQ(*h.selectSigner(job, Value{{"signing_method", "cloud"}}), plainCloud);

  // A cloud signer that signs with a context is bound to the job: its switch, no deadline.
  h.CloudSigner = ctxCloud;
  auto on = h.selectSigner(job, Value{{"signing_method", "cloud"}, {"cezih_produkcija", true}});
  auto off = h.selectSigner(job, Value{{"signing_method", "cloud"}, {"cezih_produkcija", "true"}});
  ASSERT_TRUE(on && off);
  EXPECT_EQ(*(*on)->SignBundle("{}", "123"), "prod=true deadline=false done=false");
  EXPECT_EQ(*(*off)->SignBundle("{}", "123"), "prod=false deadline=false done=false");
  EXPECT_EQ((*on)->SignBundle("{}", "fail").error().Text(), "odbijeno");
  endJob();
}

TEST(PatientList, OrderOfChecksAndShape) {
  auto op = [](const base::Context&, const std::string& id) -> base::Result<ListEntries> {
    if (id == "bad") return base::Fail(base::Error("CEZIH HTTP 500: x"));
    return ListEntries{2, R"([{"id":"a"},{"id":"b"}])"};
  };
  auto bg = base::Context::Background();
  EXPECT_EQ(New(nullptr, nullptr).patientList(bg, Value::object(), "encounters", op).error().Text(),
            "CEZIH klijent nije inicijaliziran");
  Handler h = New(presentClient(), nullptr);
  EXPECT_EQ(h.patientList(bg, Value{{"patient_id", 5}}, "encounters", op).error().Text(), "patient_id obavezan");
  EXPECT_EQ(h.patientList(bg, Value{{"patient_id", "bad"}}, "encounters", op).error().Text(), "CEZIH HTTP 500: x");
  auto ok = h.patientList(bg, Value{{"patient_id", "p<1>"}}, "encounters", op);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, R"({"count":2,"encounters":[{"id":"a"},{"id":"b"}],"patient_id":"p\u003c1\u003e"})");
  // Keys stay in byte order whatever the list is called.
  EXPECT_EQ(PatientListResult("p", "cijepljenja", ListEntries{0, "[]"}), R"({"cijepljenja":[],"count":0,"patient_id":"p"})");
}

// The debug line shows the parameters, with the password of every URL among them hidden.
TEST(Dispatch, DebugLineHidesURLPasswords) {
  const std::string path = std::string(BRIDGE_BINARY_DIR) + "/jobs-debug-line-" + std::to_string(::getpid()) + ".log";
  std::filesystem::remove(path);
  logger::SetLevel("debug");
  ASSERT_TRUE(logger::SetFile(path));
  struct {
    const char* params;
    const char* shown;
  } cases[] = {
      {R"({"doc_id":"https://user:pw@host/x"})", R"({"doc_id":"https://user:***@host/x"})"},
      {R"({"a":["http://u:p%40ss@h:8443?q=1",{"b":"ftp://x:y@z#f"}],"n":7})",
       R"({"a":["http://u:***@h:8443?q=1",{"b":"ftp://x:***@z#f"}],"n":7})"},
      // The user part ends at the last "@" of the authority; a password may hold ":".
      {R"({"u":"https://u:p@s:s@host/a@b"})", R"({"u":"https://u:***@host/a@b"})"},
      {R"({"t":"see https://a:1@h1/ and https://b:2@h2"})", R"({"t":"see https://a:***@h1/ and https://b:***@h2"})"},
      // A password may hold what ends a URL in prose: quotes, angle brackets, a tab, a line break.
      {R"({"note":"Cloud: ws://hubuser:Cl<oud\"Pw7>\t\n@hub/ws"})", R"({"note":"Cloud: ws://hubuser:***@hub/ws"})"},
      // A URL percent-encoded into a query value.
      {R"({"q":"docId=see+https%3A%2F%2Fu%3Apw%40h%2Fd"})", R"({"q":"docId=see+https%3A%2F%2Fu%3A***%40h%2Fd"})"},
      // No password, or no user: nothing to hide.
      {R"({"u":"https://token@host/x","v":"https://host/x?u=a:b@c","w":"mailto:a:b@c","x":"a:b@c"})",
       R"({"u":"https://token@host/x","v":"https://host/x?u=a:b@c","w":"mailto:a:b@c","x":"a:b@c"})"},
      // Keys are parameters too; two that read alike once hidden are both shown.
      {R"({"https://k:v@h":"key","https://k:w@h":{"ws://a:b@c:x":1}})",
       R"({"https://k:***@h":"key","https://k:***@h":{"ws://a:***@c:x":1}})"},
      {"null", "{}"},
  };
  Handler h = New(nullptr, nullptr);
  for (const auto& c : cases) run(h, "x.kind", Value::parse(c.params));
  logger::ResetForTest();
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string want = std::string("[DBG] Handling job: x.kind params=") + cases[i].shown + " doctor=<nil>";
    EXPECT_TRUE(lines[i].ends_with(want)) << lines[i] << "\nwant: " << want;
  }
}

}  // namespace
}  // namespace jobs
