// The clinical record jobs end to end: the built `bridge` in real mode with the card open
// (so the card signer exists), jobs from the test hub, CEZIH as the stand-in on a
// production host that requires the card's client certificate.
#include <gtest/gtest.h>

#include <csignal>

#include "base/json.h"
#include "extsigner/testing/standin.h"
#include "pkcs/testing/testcard.h"
#include "cezih_fixture.h"
#include "process.h"
#include "ws/testing/hub_peer.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;

const std::string kGateway = "/services-router/gateway";
const std::string kRx = kGateway + "/medication-request-services/api/v1/MedicationRequest";
const std::string kReferral = kGateway + "/sgp-referral-services/api/v1/$process-message";
const std::string kReferrals = kGateway + "/sgp-referral-services/api/v1/ServiceRequest";
const std::string kImm = kGateway + "/immunization-registry/api/v1/Immunization";

TEST(RecordsE2E, EveryJobKindInRealMode) {
  const char* pin = "5550123";
  auto set = pkcs::testing::TokenSet::Get("e2e-records", {"Iden RSA=rsa2048"}, pin);
  auto started = e2e::StartOpenHub();
  ASSERT_TRUE(started) << started.error().Text();
  auto hub = std::move(*started);
  standin::Standin cezih(set, {.clientCA = set.CAPath(), .requireClientCert = true});

  e2e::TempDir app;
  e2e::WriteConfig(app, e2e::CezihConfig(hub->wsURL, cezih, set, e2e::CardConfig(pin)));

  // This is the start of a FHIR Bundle: each GET reply appends its own entries and closes the
  // bracket and brace.
  const std::string bundle = R"({"resourceType":"Bundle","entry":[)";
  cezih.Script("POST", kRx, Value::array({{{"status", 201}, {"headers", {{"Location", "MedicationRequest/rx-1"}}}}}));
  cezih.Script("POST", kReferral, Value::array({{{"status", 201}, {"body", R"({"id":"ref-1"})"}}}));
  // Each create answers 201, with either a Location or a body id, and the job is expected to
  // report that id.
  cezih.Script("POST", kImm, Value::array({{{"status", 201}, {"headers", {{"Location", "Immunization/imm-1"}}}}}));
  cezih.Script("GET", kRx, Value::array({{{"status", 200},
      {"body", bundle + R"({"resource":{"resourceType":"MedicationRequest","id":"rx-1","status":"active","authoredOn":"2026-01-02T10:00:00Z","medicationCodeableConcept":{"text":"Folna"}}}]})"}}}));
  cezih.Script("GET", kReferrals, Value::array({{{"status", 200},
      {"body", bundle + R"({"resource":{"resourceType":"ServiceRequest","id":"ref-1","status":"active","priority":"routine","code":{"text":"MR"}}}]})"}}}));
  // The immunization list puts an OperationOutcome entry before the Immunization, and j5 expects
  // only the Immunization to be counted.
  cezih.Script("GET", kImm, Value::array({{{"status", 200},
      {"body", bundle + R"({"resource":{"resourceType":"OperationOutcome"}},{"resource":{"resourceType":"Immunization","id":"imm-1","vaccineCode":{"text":"HPV"}}}]})"}}}));

  // With Europe/Zagreb as the time zone, the occurrence date check below shows that a bare date
  // still becomes midnight UTC.
  e2e::Process bridge(e2e::BridgePath(), {"-no-tray"}, e2e::CezihEnv(app, set, "Europe/Zagreb"));
  ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge.Stdout();

  // The patient id holds a slash, so the checks can see it percent-encoded in queries but left as
  // it is in references.
  const Value base = {{"patient_id", "p/1"}, {"practitioner_id", "d1"}, {"cezih_produkcija", true}};
  // Copies the shared params and merges each job's extras over them, so a job's own key overrides
  // the shared one.
  auto with = [&](Value extra) {
    Value p = base;
    p.update(extra);
    return p;
  };
  Value jobs = Value::array({
      {{"type", "cezih.recept.create"}, {"params", with({{"medication_name", "Folna"}, {"quantity", 1}})}},
      {{"type", "cezih.recept.list"}, {"params", with(Value::object())}},
      {{"type", "cezih.uputnica.create"}, {"params", with({{"service_text", "MR"}, {"target_specialty", "Radiologija"}})}},
      {{"type", "cezih.uputnica.list"}, {"params", with(Value::object())}},
      {{"type", "cezih.cijepljenje.create"},
       {"params", with({{"vaccine_name", "HPV"}, {"dose_number", 1}, {"occurrence_date", "2026-03-01"}})}},
      {{"type", "cezih.cijepljenje.list"}, {"params", with(Value::object())}},
      {{"type", "cezih.cijepljenje.create"}, {"params", with({{"vaccine_name", "HPV"}, {"signing_method", "cloud"}})}},
  });
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i]["job_uuid"] = "j" + std::to_string(i);
  hub->SendJobs(jobs);
  std::map<std::string, Value> rs;
  // Responses are collected for all seven jobs and keyed by job_uuid, so the order in which they
  // arrive does not matter.
  for (const auto& r : hub->Responses(static_cast<int>(jobs.size()), 20s)) rs[r["job_uuid"]] = r;
  ASSERT_EQ(rs.size(), jobs.size()) << bridge.Stdout();

  EXPECT_EQ(rs["j0"]["data"], Value::parse(R"({"prescription_id":"rx-1","status":"created"})")) << rs["j0"];
  EXPECT_EQ(rs["j1"]["data"], Value::parse(R"({"count":1,"patient_id":"p/1","prescriptions":[{"id":"rx-1",)"
                                           R"("medication_name":"Folna","status":"active","authored_on":"2026-01-02T10:00:00Z"}]})"))
      << rs["j1"];
  EXPECT_EQ(rs["j2"]["data"], Value::parse(R"({"referral_id":"ref-1","status":"created"})")) << rs["j2"];
  // The scripted referral has no authoredOn, so authored_on is expected as an empty string rather
  // than missing.
  EXPECT_EQ(rs["j3"]["data"], Value::parse(R"({"count":1,"patient_id":"p/1","referrals":[{"id":"ref-1","service_type":"MR",)"
                                           R"("priority":"routine","status":"active","authored_on":""}]})"))
      << rs["j3"];
  EXPECT_EQ(rs["j4"]["data"], Value::parse(R"({"immunization_id":"imm-1","status":"completed"})")) << rs["j4"];
  // Fields the Immunization reply lacks come out as defaults: an empty occurrence_date and a
  // dose_number of 0.
  EXPECT_EQ(rs["j5"]["data"], Value::parse(R"({"count":1,"immunizations":[{"id":"imm-1","vaccine_name":"HPV",)"
                                           R"("occurrence_date":"","dose_number":0,"status":"completed"}],"patient_id":"p/1"})"))
      << rs["j5"];
  // j6 asks for cloud signing, which has no configuration here, so it fails without sending a
  // request.
  EXPECT_EQ(rs["j6"]["status"], "failed");
  EXPECT_EQ(rs["j6"]["error"], "Cloud potpis (TC05) nije konfiguriran — provjerite extsigner_enabled u config-u");

  // Every request went over the card's TLS identity; the creates posted plain resources.
  auto reqs = cezih.Requests();
  // Six requests for seven jobs: three creates and three lists, and none from j6.
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r["client_cert"]["cn"], "Ana Anić") << r["path"];
    if (r["method"] == "GET") {
      // The slash in p/1 goes out as %2F in the list queries.
      EXPECT_EQ(r["query"], "patient=p%2F1") << r["path"];
    }
  }
  // The jobs run concurrently: the create and the list of one path arrive in either order.
  auto posted = [&](const std::string& path) {
    for (const auto& r : cezih.RequestsTo(path))
      if (r["method"] == "POST") return Value::parse(r["body"].get<std::string>());
    ADD_FAILURE() << "no POST to " << path;
    return Value::object();
  };
  Value imm = posted(kImm);
  // occurrence_date 2026-03-01 is posted as midnight UTC even though the bridge runs in
  // Europe/Zagreb.
  EXPECT_EQ(imm["occurrenceDateTime"], "2026-03-01T00:00:00Z");
  // In the resource reference the slash in p/1 stays unescaped.
  EXPECT_EQ(imm["patient"]["reference"], "Patient/p/1");
  Value rx = posted(kRx);
  EXPECT_EQ(rx["dispenseRequest"]["quantity"]["value"], 1);
  // The prescription is posted as a plain resource with no signature field.
  EXPECT_EQ(rx.find("signature"), rx.end());

  bridge.Signal(SIGTERM);
  // A zero exit within Wait's default 20 s shows the bridge shut down cleanly after SIGTERM.
  EXPECT_EQ(bridge.Wait(), 0) << bridge.Stdout();
}

}  // namespace
