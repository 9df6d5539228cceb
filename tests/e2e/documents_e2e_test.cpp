// The document jobs for real: the built `bridge` in real mode with client credentials, the
// test hub sending jobs, the CEZIH stand-in as a production host (127.0.0.1).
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

const std::string kMHD = "/services-router/gateway/doc-mhd-svc/api/v1";

TEST(DocumentsE2E, SearchAndFetchAgainstCEZIH) {
  auto set = pkcs::testing::TokenSet::Get("e2e-docs", {"Iden RSA=rsa2048"});
  auto h = e2e::StartOpenHub();
  ASSERT_TRUE(h) << h.error().Text();
  auto hub = std::move(*h);
  standin::Standin cezih(set);
  cezih.Token({{"client_id", "cid-docs"}, {"client_secret", "secret-docs"}});

  e2e::TempDir app;
  e2e::WriteConfig(app, e2e::CezihConfig(hub->wsURL, cezih, set,
                                         {{"cezih_client_id", "cid-docs"},
                                          {"cezih_client_secret", "secret-docs"},
                                          {"cezih_token_url", cezih.baseURL() + "/token"}}));
  e2e::Process bridge(e2e::BridgePath(), {"-no-tray"}, e2e::CezihEnv(app, set, "UTC"));
  ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge.Stdout();

  cezih.Script("GET", kMHD + "/DocumentReference",
               Value::array({{{"status", 200},
                              {"body", R"({"resourceType":"Bundle","entry":[{"resource":{"resourceType":"DocumentReference",)"
                                       R"("id":"d1","status":"current","date":"2024-05-01","type":{"coding":[{"code":"11506-3",)"
                                       R"("display":"Nalaz"}]},"author":[{"display":"Dr. Ana"}],"content":[{"attachment":)"
                                       R"({"contentType":"application/pdf","url":"/d1"}}],"context":{"facilityType":{"text":"DZ"}}}}]})"}}}));
  cezih.Script("GET", kMHD + "/iti-68-service",
               Value::array({{{"status", 200}, {"headers", {{"Content-Type", "application/pdf"}}}, {"body", "%PDF-1"}}}));
  cezih.Script("GET", "/files/d2", Value::array({{{"status", 200}, {"body", ""}}}));

  Value jobs = Value::array({
      {{"type", "cezih.document.search"},
       {"params", {{"patient_id", "p 1"}, {"type", "11506-3"}, {"date_from", "2024-01-01"}, {"cezih_produkcija", true}}}},
      {{"type", "cezih.document.fetch"}, {"params", {{"doc_id", "d1"}, {"cezih_produkcija", true}}}},
      {{"type", "cezih.document.fetch"}, {"params", {{"doc_id", cezih.baseURL() + "/files/d2"}, {"cezih_produkcija", true}}}},
      {{"type", "cezih.document.fetch"}, {"params", {{"doc_id", "http://127.0.0.1:1/x"}, {"cezih_produkcija", true}}}},
      {{"type", "cezih.document.search"}, {"params", {{"patient_id", "p 1"}}}},
      {{"type", "cezih.document.fetch"}, {"params", {{"doc_id", 5}}}},
      {{"type", "cezih.document.fetch"},
       {"params", {{"doc_id", "https://ana:tajna@127.0.0.1:notaport/x"}, {"cezih_produkcija", true}}}},
  });
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i]["job_uuid"] = "j" + std::to_string(i);
  hub->SendJobs(jobs);
  std::map<std::string, Value> rs;
  for (const auto& r : hub->Responses(static_cast<int>(jobs.size()), 20s)) rs[r["job_uuid"]] = r;
  ASSERT_EQ(rs.size(), jobs.size()) << bridge.Stdout();

  EXPECT_EQ(rs["j0"]["status"], "ok") << rs["j0"];
  EXPECT_EQ(rs["j0"]["data"], Value::parse(R"({"count":1,"documents":[{"id":"d1","type":"Nalaz","type_code":"11506-3",)"
                                           R"("date":"2024-05-01","author":"Dr. Ana","institution":"DZ",)"
                                           R"("content_type":"application/pdf","url":"/d1","status":"current"}],"patient_id":"p 1"})"));
  EXPECT_EQ(rs["j1"]["data"],
            Value::parse(R"({"content_type":"application/pdf","data_base64":"JVBERi0x","doc_id":"d1","size":6})"));
  EXPECT_EQ(rs["j2"]["data"]["size"], 0);
  EXPECT_EQ(rs["j2"]["data"]["data_base64"], "");
  EXPECT_EQ(rs["j3"]["status"], "failed");
  EXPECT_EQ(rs["j3"]["error"], "dokument se dohvaća samo preko HTTPS-a, odbijen URL http://127.0.0.1:1/x");
  EXPECT_EQ(rs["j4"]["status"], "failed");
  EXPECT_NE(rs["j4"]["error"].get<std::string>().find("CEZIH produkcija nije uključena za ovu kliniku"), std::string::npos)
      << rs["j4"];
  EXPECT_EQ(rs["j5"]["error"], "doc_id obavezan");
  // A URL that does not parse is quoted in the error with its password hidden.
  const std::string unparsed = R"(parse "https://ana:***@127.0.0.1:notaport/x": invalid port ":notaport" after host)";
  EXPECT_EQ(rs["j6"]["error"], unparsed);

  auto searches = cezih.RequestsTo(kMHD + "/DocumentReference");
  ASSERT_EQ(searches.size(), 1u);
  EXPECT_EQ(searches[0]["query"], "patient=p+1&status=current&_count=100&_sort=-date&type=11506-3&date=ge2024-01-01");
  EXPECT_EQ(searches[0]["headers"]["authorization"], "Bearer tok-1");
  auto fetches = cezih.RequestsTo(kMHD + "/iti-68-service");
  ASSERT_EQ(fetches.size(), 1u);
  EXPECT_EQ(fetches[0]["query"], "docId=d1");
  auto byURL = cezih.RequestsTo("/files/d2");
  ASSERT_EQ(byURL.size(), 1u);
  EXPECT_EQ(byURL[0]["headers"]["authorization"], "Bearer tok-1");

  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(), 0) << bridge.Stdout();
  std::string log = e2e::ReadFile(app.Path() + "/TamsiloHubBridge/bridge.log");
  EXPECT_NE(log.find("[WRN] Job cezih.document.fetch failed: " + unparsed + "\n"), std::string::npos) << log;
  for (const std::string& secret : {std::string("secret-docs"), std::string("tok-1"), std::string("tajna")}) {
    EXPECT_EQ(bridge.Stdout().find(secret), std::string::npos) << secret;
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
