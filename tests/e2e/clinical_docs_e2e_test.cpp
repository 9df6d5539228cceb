// The clinical-document jobs through the built `bridge` in real mode: the test hub sends a
// send, a replace and a cancel; the agent draws OIDs from the identifier service, signs on
// the SoftHSM card (signing slot) and posts to the CEZIH stand-in, a production host
// (127.0.0.1).
#include <gtest/gtest.h>

#include <csignal>

#include "base/json.h"
#include "base/text.h"
#include "extsigner/testing/standin.h"
#include "pkcs/testing/testcard.h"
#include "cezih_fixture.h"
#include "process.h"
#include "ws/testing/hub_peer.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;

const char* kPin = "5550123";
const std::string kGateway = "/services-router/gateway";
const std::string kOIDPath = kGateway + "/identifier-registry-services/api/v1/oid/generateOIDBatch";
const std::string kITI65 = kGateway + "/doc-mhd-svc/api/v1/iti-65-service";
const std::string kDocRef = kGateway + "/doc-mhd-svc/api/v1/DocumentReference";

std::string postReply(const std::string& id) {
  return R"({"resourceType":"Bundle","type":"transaction-response","entry":[{"response":{"status":"201",)"
         R"("location":"DocumentReference/)" + id + R"(/_history/1"}}]})";
}

TEST(DocumentsE2E, SendReplaceAndCancelOneDocument) {
  auto set = pkcs::testing::TokenSet::Get("e2e-docs", {"Iden RSA=rsa2048", "Sign P384=p384"}, kPin);
  auto hubStarted = e2e::StartOpenHub();
  ASSERT_TRUE(hubStarted) << hubStarted.error().Text();
  auto hub = std::move(*hubStarted);
  // The identifier service shares the stand-in's port and presents no client certificate:
  // the stand-in asks for one without requiring it, and the test checks who presented one.
  standin::Standin cezih(set, {.clientCA = set.CAPath()});
  e2e::TempDir app;
  e2e::WriteConfig(app, e2e::CezihConfig(hub->wsURL, cezih, set, e2e::CardConfig(kPin)));

  cezih.Script("POST", kOIDPath, Value::array({{{"status", 200}, {"body", R"({"oid":["1.2.3.1","1.2.3.2"]})"}},
                                               {{"status", 200}, {"body", R"({"oid":["1.2.3.3","1.2.3.4"]})"}}}));
  cezih.Script("POST", kITI65, Value::array({{{"status", 201}, {"body", postReply("dr-1")}},
                                             {{"status", 201}, {"body", postReply("dr-2")}},
                                             {{"status", 200}, {"body", postReply("dr-1")}}}));
  // CEZIH holds what the send submitted, then its replacement.
  auto holds = [](const std::string& id, const std::string& master) {
    Value doc = {{"resourceType", "DocumentReference"},
                 {"id", id},
                 {"status", "current"},
                 {"masterIdentifier", {{"value", master}}},
                 {"type", {{"coding", Value::array({{{"code", "011"}, {"display", "Nalaz"}}})}}},
                 {"subject", {{"display", "Ana Anić"}}},
                 {"context",
                  {{"encounter", Value::array({{{"identifier", {{"value", "enc-1"}}}}})},
                   {"related", Value::array({{{"identifier", {{"value", "case-1"}}}}})}}}};
    return base::json::Marshal(Value{{"resourceType", "Bundle"}, {"type", "searchset"}, {"entry", Value::array({{{"resource", doc}}})}});
  };
  cezih.Script("GET", kDocRef, Value::array({{{"status", 200}, {"body", holds("dr-1", "urn:oid:1.2.3.2")}},
                                             {{"status", 200}, {"body", holds("dr-2", "urn:oid:1.2.3.4")}}}));

  auto env = e2e::CezihEnv(app, set, "UTC",
                           {{"TMPDIR", app.Path()},
                            {"CEZIH_IS_CLIENT_ID", "bridge-id"},
                            {"CEZIH_IS_CLIENT_SECRET", "bridge-secret"},
                            {"CEZIH_IS_TOKEN_URL", cezih.baseURL() + "/token"}});
  e2e::Process bridge(e2e::BridgePath(), {"-no-tray"}, env);
  ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge.Stdout();

  const Value common = {{"cezih_produkcija", true},     {"patient_mbo", "123456789"},   {"patient_display", "Ana Anić"},
                        {"practitioner_hzjz", "7654321"}, {"practitioner_display", "dr. Ivo Ivić"},
                        {"organization_hzzo", "999001"},  {"organization_display", "Ordinacija"}};
  auto job = [&](const std::string& kind, Value extra) {
    Value params = common;
    params.update(extra);
    EXPECT_TRUE(hub->Post("/control/reset", Value::object()));
    hub->SendJobs(Value::array({{{"job_uuid", kind}, {"type", "cezih.document." + kind}, {"params", params}}}));
    auto rs = hub->Responses(1, 30s);
    EXPECT_EQ(rs.size(), 1u) << bridge.Stdout();
    return rs.empty() ? Value() : rs[0];
  };

  Value sent = job("send", {{"encounter_id", "enc-1"}, {"condition_global_id", "case-1"}, {"document_type_code", "011"},
                            {"document_type_display", "Nalaz"}, {"document_title", "Nalaz"}});
  EXPECT_EQ(sent["status"], "ok") << sent;
  EXPECT_EQ(sent["data"]["doc_ref_id"], "dr-1") << sent;
  Value replaced = job("replace", {{"parent_doc_ref_id", "1.2.3.2"}, {"document_title", "Nalaz, ispravak"}});
  EXPECT_EQ(replaced["status"], "ok") << replaced;
  EXPECT_EQ(replaced["data"]["doc_ref_id"], "dr-2") << replaced;
  Value cancelled = job("cancel", {{"parent_doc_ref_id", "dr-2"}});
  EXPECT_EQ(cancelled["status"], "ok") << cancelled;
  EXPECT_EQ(cancelled["data"]["message"], "Klinički dokument poslan u CEZIH") << cancelled;

  // The document service was reached with the card's certificate, the identifier service
  // without one; OIDs only for the send and the replace.
  for (const auto& r : cezih.Requests()) {
    if (r["path"] == "/token" || r["path"] == kOIDPath) {
      EXPECT_EQ(r["client_cert"], nullptr) << r["path"];
    } else {
      EXPECT_EQ(r["client_cert"]["cn"], "Ana Anić") << r["path"];
    }
  }
  EXPECT_EQ(cezih.RequestsTo(kOIDPath).size(), 2u);
  auto searches = cezih.RequestsTo(kDocRef);
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0]["query"].get<std::string>().rfind("identifier=urn%3Aoid%3A1.2.3.2&", 0), 0u) << searches[0];
  EXPECT_EQ(searches[1]["query"].get<std::string>().rfind("_id=dr-2&", 0), 0u) << searches[1];

  auto posts = cezih.RequestsTo(kITI65);
  ASSERT_EQ(posts.size(), 3u);
  std::vector<Value> bundles;
  for (const auto& p : posts) {
    bundles.push_back(Value::parse(p["body"].get<std::string>()));
    Value report = standin::VerifyBundleJWS(p["body"].get<std::string>());
    EXPECT_EQ(report["ok"], true) << report;
    EXPECT_EQ(report["alg"], "ES384") << report;
  }
  for (int i : {0, 1}) {
    auto inner = base::DecodeBase64Std(bundles[i]["entry"][2]["resource"]["data"].get<std::string>());
    ASSERT_TRUE(inner);
    EXPECT_EQ(standin::VerifyBundleJWS(*inner)["ok"], true);
    EXPECT_EQ(Value::parse(*inner)["identifier"]["value"], i == 0 ? "urn:oid:1.2.3.1" : "urn:oid:1.2.3.3");
  }
  const Value& replacement = bundles[1]["entry"][1]["resource"];
  EXPECT_EQ(replacement["masterIdentifier"]["value"], "urn:oid:1.2.3.4");
  EXPECT_EQ(replacement["relatesTo"][0]["target"]["identifier"]["value"], "urn:oid:1.2.3.2");
  EXPECT_EQ(replacement["context"]["encounter"][0]["identifier"]["value"], "enc-1");
  const Value& cancel = bundles[2]["entry"][1]["resource"];
  EXPECT_EQ(bundles[2]["entry"].size(), 2u);
  EXPECT_EQ(cancel["status"], "entered-in-error");
  EXPECT_EQ(cancel["masterIdentifier"]["value"], "urn:oid:1.2.3.4");
  EXPECT_EQ(standin::FhirSchemaErrors(base::json::Marshal(Value(bundles))), "");

  std::string out = bridge.Stdout();
  EXPECT_NE(out.find("[INFO] TC06 OID-ovi: inner=1.2.3.1 outer=1.2.3.2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[INFO] TC19/20: parent urn:oid:1.2.3.2 → masterIdentifier urn:oid:1.2.3.2\n"), std::string::npos);
  EXPECT_NE(out.find("[INFO] TC19/20: parent dr-2 → masterIdentifier urn:oid:1.2.3.4\n"), std::string::npos);
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(), 0) << bridge.Stdout();
}

}  // namespace
