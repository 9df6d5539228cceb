// The pregnancy and finding jobs end to end: the built `bridge` in real mode over the card
// (SoftHSM), the test hub sending the jobs, the CEZIH stand-in as a production host that
// requires the card's client certificate.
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

TEST(PregnancyNalazE2E, RealModeOverTheCard) {
  // The same PIN opens the test token and goes into the card settings, so the bridge can log in to
  // the token that TokenSet::Get sets up.
  const char* pin = "5550123";
  auto certs = pkcs::testing::TokenSet::Get("e2e-cezih", {"Iden RSA=rsa2048"}, pin);
  auto hub = e2e::StartOpenHub();
  ASSERT_TRUE(hub) << hub.error().Text();
  standin::Standin cezih(certs, {.clientCA = certs.CAPath(), .requireClientCert = true});
  e2e::TempDir app;
  e2e::WriteConfig(app, e2e::CezihConfig((*hub)->wsURL, cezih, certs, e2e::CardConfig(pin)));
  // The bridge runs in UTC, so the recordedDate check below can expect a timestamp that ends in Z.
  e2e::Process bridge(e2e::BridgePath(), {"-no-tray"}, e2e::CezihEnv(app, certs, "UTC"));
  // Waits up to 20 s for the bridge to connect to the hub, and prints its stdout if it never does.
  ASSERT_EQ((*hub)->Connections(1, true, 20s).size(), 1u) << bridge.Stdout();

  const std::string pregnancyPath = "/services-router/gateway/pregnancy-registry/api/v1/$process-message";
  const std::string nalazPath = "/services-router/gateway/doc-mhd-svc/api/v1/iti-65-service";
  // The pregnancy create answers 201 with only a Location, and j0 expects its pregnancy_id,
  // preg-1, to be read from it; the document create answers with a Bundle whose id doc-1 becomes
  // document_id.
  cezih.Script("POST", pregnancyPath, Value::array({{{"status", 201}, {"headers", {{"Location", "Condition/preg-1"}}}}}));
  cezih.Script("POST", nalazPath, Value::array({{{"status", 200}, {"body", R"({"resourceType":"Bundle","id":"doc-1"})"}}}));
  Value jobs = Value::array({
      {{"type", "cezih.trudnoca.register"},
       {"params", {{"patient_id", "p-1"}, {"practitioner_id", "d-1"}, {"lmp_date", "2026-01-01"}, {"gravida", 1},
                   {"notes", "prva"}, {"cezih_produkcija", true}}}},
      {{"type", "cezih.nalaz.register"},
       {"params", {{"patient_id", "p-1"}, {"practitioner_id", "d-1"}, {"pdf_base64", "JVBERi0xLjQK"},
                   {"nalaz_type", "ctg"}, {"date", "2026-02-03T10:00:00+01:00"}, {"cezih_produkcija", true}}}},
      // No cloud signer is configured: the job fails although it would sign nothing.
      {{"type", "cezih.nalaz.register"},
       {"params", {{"patient_id", "p-1"}, {"practitioner_id", "d-1"}, {"pdf_base64", "JVBERi0xLjQK"},
                   {"signing_method", "cloud"}, {"cezih_produkcija", true}}}},
      // A due date that would fall past 9999 fails the job by name, and nothing is sent; the
      // unreadable due date given beside it is in the log.
      {{"type", "cezih.trudnoca.register"},
       {"params", {{"patient_id", "p-1"}, {"practitioner_id", "d-1"}, {"lmp_date", "9999-12-31"},
                   {"edd_date", "31.12.9999"}, {"cezih_produkcija", true}}}},
  });
  // The job_uuid values j0 to j3 follow array order, so each response can be matched to its job
  // however the replies arrive.
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i]["job_uuid"] = "j" + std::to_string(i);
  (*hub)->SendJobs(jobs);
  std::map<std::string, Value> rs;
  // Responses are keyed by job_uuid, so a missing or repeated uuid leaves fewer than four entries
  // and stops the test.
  for (const auto& r : (*hub)->Responses(4, 20s)) rs[r["job_uuid"]] = r;
  ASSERT_EQ(rs.size(), 4u);

  EXPECT_EQ(rs["j0"]["status"], "ok") << rs["j0"];
  EXPECT_EQ(rs["j0"]["data"]["pregnancy_id"], "preg-1");
  // The expected due date is 280 days after lmp_date: 2026-01-01 plus 280 days is 2026-10-08. The
  // same step from 9999-12-31 lands on 10000-10-06, which is why j3 fails.
  EXPECT_EQ(rs["j0"]["data"]["edd_date"], "2026-10-08");
  EXPECT_EQ(rs["j0"]["data"]["status"], "active");
  EXPECT_EQ(rs["j1"]["status"], "ok") << rs["j1"];
  EXPECT_EQ(rs["j1"]["data"], Value::parse(R"({"document_id":"doc-1","status":"created"})"));
  EXPECT_EQ(rs["j2"]["status"], "failed");
  EXPECT_EQ(rs["j2"]["error"], "Cloud potpis (TC05) nije konfiguriran — provjerite extsigner_enabled u config-u");
  EXPECT_EQ(rs["j3"]["status"], "failed");
  EXPECT_EQ(rs["j3"]["error"], "lmp_date: izračunati termin poroda 10000-10-06T00:00:00Z izvan raspona godina 0001-9999");
  EXPECT_FALSE(rs["j3"].contains("data")) << rs["j3"];
  // The unreadable edd_date only brings a warning, and the due date is taken from lmp_date, which
  // pushes j3 past the year range.
  EXPECT_NE(bridge.Stdout().find(
                R"([WRN] Parametar edd_date: nečitljiv datum "31.12.9999", termin poroda računa se iz lmp_date)"),
            std::string::npos)
      << bridge.Stdout();

  auto preg = cezih.RequestsTo(pregnancyPath);
  ASSERT_EQ(preg.size(), 1u);
  EXPECT_EQ(preg[0]["client_cert"]["cn"], "Ana Anić");
  EXPECT_EQ(preg[0]["headers"]["content-type"], "application/fhir+json");
  auto cond = Value::parse(preg[0]["body"].get<std::string>());
  EXPECT_EQ(cond["code"]["coding"][0]["code"], "Z34.0");
  // The note holds both dates, the gravida counts and then the free-text notes.
  EXPECT_EQ(cond["note"][0]["text"], "LMP: 2026-01-01, EDD: 2026-10-08, G1 P0 A0. prva");
  EXPECT_TRUE(standin::MatchesShape(cond["recordedDate"].get<std::string>(), "dddd-dd-ddTdd:dd:ddZ"));

  auto docs = cezih.RequestsTo(nalazPath);
  ASSERT_EQ(docs.size(), 1u);
  auto bundle = Value::parse(docs[0]["body"].get<std::string>());
  EXPECT_EQ(bundle["type"], "transaction");
  EXPECT_EQ(bundle["entry"][0]["resource"]["data"], "JVBERi0xLjQK");
  EXPECT_EQ(bundle["entry"][1]["resource"]["date"], "2026-02-03T10:00:00+01:00");
  EXPECT_EQ(bundle["entry"][1]["resource"]["type"]["coding"][0]["code"], "11522-0");
  // Two requests in all: the cloud-signing job and the out-of-range job both failed before
  // anything was sent.
  EXPECT_EQ(cezih.Requests().size(), 2u);

  bridge.Signal(SIGTERM);
  // Wait gives back nothing after its 20 s default, so a bridge that ignores SIGTERM fails here
  // too.
  EXPECT_EQ(bridge.Wait(), 0) << bridge.Stdout();
}

}  // namespace
