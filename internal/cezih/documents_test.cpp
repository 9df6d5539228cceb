#include "cezih/documents.h"

#include <gtest/gtest.h>

#include "cezih/client.h"
#include "cezih/client_testing.h"

namespace {

using nlohmann::json;
using cezihtest::Env;

const std::string kMHD = std::string(cezihtest::kGateway) + "/doc-mhd-svc/api/v1";
const std::string kITI65 = kMHD + "/iti-65-service";
const std::string kDocRef = kMHD + "/DocumentReference";
const std::string kITI68 = kMHD + "/iti-68-service";

std::shared_ptr<cezih::Client> client() {
  return cezih::New("bridge-id", "bridge-secret", cezihtest::kTokenURL, cezihtest::kAPIBase, false);
}

std::string bundleOf(const std::vector<std::string>& resources) {
  std::string out = R"({"resourceType":"Bundle","type":"searchset","total":)" + std::to_string(resources.size()) +
                    R"(,"entry":[)";
  for (size_t i = 0; i < resources.size(); ++i) out += std::string(i ? "," : "") + R"({"resource":)" + resources[i] + "}";
  return out + "]}";
}

TEST(CezihDocuments, ExtractDocRefID) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"entry":[{"response":{"location":"List/l1/_history/1","status":"201"}},)"
       R"({"response":{"location":"https://x/fhir/DocumentReference/d7/_history/2","status":"201 Created"}}]})",
       "d7"},
      {R"({"entry":[{"response":{"status":"201"},"resource":{"resourceType":"DocumentReference","id":"r1"}}]})", "r1"},
      {R"({"entry":[{"response":{"location":"DocumentReference/d1"}}]})", "d1"},
      // The first whole "DocumentReference" segment counts; one ending the location gives "".
      {R"({"entry":[{"response":{"location":"a/DocumentReference/"}},{"resource":{"resourceType":"DocumentReference","id":"x"}}]})",
       ""},
      {R"({"entry":[{"response":{"location":"xDocumentReference/1"},"resource":{"resourceType":"DocumentReference","id":"r2"}}]})",
       "r2"},
      {R"({"entry":[{"resource":{"resourceType":"Binary","id":"b"}},{"resource":{"resourceType":"DocumentReference","id":""}}]})",
       ""},
      {R"({"entry":[null,{"resource":{"resourceType":"DocumentReference","id":"r3"}}]})", "r3"},
      // A member of another JSON type spoils the whole reading.
      {R"({"entry":[{"resource":{"resourceType":"DocumentReference","id":"r4"}},{"response":{"location":5}}]})", ""},
      {R"({"entry":[{"resource":{"resourceType":"DocumentReference","id":7}}]})", ""},
      {R"({"entry":{}})", ""},
      {R"({"resourceType":"Bundle"})", ""},
      {"<html>ok</html>", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cezih::extractDocRefID(c.body), c.want) << c.body;
}

TEST(CezihDocuments, PostSendsTheSignedBytesAsTheyAre) {
  auto env = Env::Get();
  const std::string reply =
      R"({"resourceType":"Bundle","type":"transaction-response","entry":[{"response":{"status":"201",)"
      R"("location":"List/1"}},{"response":{"status":"201","location":"DocumentReference/abc/_history/1"}}]})";
  env.server->Script("POST", kITI65, json::array({{{"status", 201}, {"body", reply}}}));
  const std::string signedBundle = "{ \"resourceType\" : \"Bundle\", \"z\":1, \"a\":\"<&>\" }";
  auto r = client()->PostClinicalDocument(base::Context::Background(), signedBundle);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->JSON(),
            R"({"doc_ref_id":"abc","full_response":{"entry":[{"response":{"location":"List/1","status":"201"}},)"
            R"({"response":{"location":"DocumentReference/abc/_history/1","status":"201"}}],"resourceType":"Bundle",)"
            R"("type":"transaction-response"},"status":"created","message":"Klinički dokument poslan u CEZIH"})");
  auto reqs = env.server->RequestsTo(kITI65);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["raw_url"], kITI65);
  EXPECT_EQ(reqs[0]["body"], signedBundle);
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/fhir+json");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/fhir+json");
  EXPECT_EQ(reqs[0]["headers"]["content-length"], std::to_string(signedBundle.size()));
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
}

TEST(CezihDocuments, PostStatuses) {
  auto env = Env::Get();
  struct Case {
    json response;
    std::string want;  // result JSON, or the error text
    bool ok;
  } cases[] = {
      {{{"status", 200}, {"body", R"({"entry":[{"resource":{"resourceType":"DocumentReference","id":"r1"}}]})"}},
       R"({"doc_ref_id":"r1","full_response":{"entry":[{"resource":{"id":"r1","resourceType":"DocumentReference"}}]},)"
       R"("status":"created","message":"Klinički dokument poslan u CEZIH"})",
       true},
      // A reply that names no document, is empty or is no JSON still succeeds.
      {{{"status", 201}, {"body", R"({"resourceType":"OperationOutcome"})"}},
       R"({"full_response":{"resourceType":"OperationOutcome"},"status":"created","message":"Klinički dokument poslan u CEZIH"})",
       true},
      {{{"status", 201}, {"body", ""}}, R"({"status":"created","message":"Klinički dokument poslan u CEZIH"})", true},
      {{{"status", 200}, {"body", "<html><body>Gateway OK</body></html>"}},
       R"({"status":"created","message":"Klinički dokument poslan u CEZIH"})", true},
      {{{"status", 202}, {"body", "accepted"}}, "CEZIH HTTP 202 (signed=2 B): accepted", false},
      {{{"status", 400}, {"body", R"({"issue":"bad bridge-secret"})"}},
       R"(CEZIH HTTP 400 (signed=2 B): {"issue":"bad ***"})", false},
  };
  for (const auto& c : cases) {
    env.server->Script("POST", kITI65, json::array({c.response}));
    auto r = client()->PostClinicalDocument(base::Context::Background(), "{}");
    ASSERT_EQ(r.has_value(), c.ok) << c.response.dump();
    EXPECT_EQ(r ? r->JSON() : r.error().Text(), c.want) << c.response.dump();
  }

  // An empty bundle fails before anything is sent.
  env.server->Reset();
  auto empty = client()->PostClinicalDocument(base::Context::Background(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "signedBundle prazan");
  EXPECT_TRUE(env.server->Requests().empty());
}

TEST(CezihDocuments, FindCurrentDocumentByIdentifierOrId) {
  auto env = Env::Get();
  const std::string doc =
      R"({"resourceType":"DocumentReference","id":"d2","meta":{"versionId":"1"},"masterIdentifier":{"value":"urn:oid:1.2.3"},)"
      R"("status":"current","type":{"coding":[{"code":"011"}]},"subject":{"reference":"Patient/1"},"date":"2024-05-01",)"
      R"("content":[{"attachment":{"contentType":"application/pdf"},"format":{"code":"x"}},null]})";
  env.server->Script("GET", kDocRef,
                     json::array({{{"status", 200},
                                   {"body", bundleOf({R"({"resourceType":"Patient","id":"p"})",
                                                      R"({"resourceType":"DocumentReference","id":"bad","author":"x"})",
                                                      doc, R"({"resourceType":"DocumentReference","id":"d3"})"})}}}));
  auto c = client();
  auto byOID = c->FindCurrentDocument(base::Context::Background(), "123456789", "urn:oid:1.2.3");
  ASSERT_TRUE(byOID) << byOID.error().Text();
  EXPECT_EQ(byOID->JSON(),
            R"({"resourceType":"DocumentReference","id":"d2","masterIdentifier":{"value":"urn:oid:1.2.3"},)"
            R"("status":"current","type":{"coding":[{"code":"011"}]},"subject":{"reference":"Patient/1"},)"
            R"("date":"2024-05-01","content":[{"attachment":{"contentType":"application/pdf"},"format":{"code":"x"}},)"
            R"({"attachment":null}]})");
  ASSERT_TRUE(c->FindCurrentDocument(base::Context::Background(), "123456789", "doc 1&x"));

  auto reqs = env.server->RequestsTo(kDocRef);
  ASSERT_EQ(reqs.size(), 2u);
  const std::string patient =
      "&patient.identifier=http%3A%2F%2Ffhir.cezih.hr%2Fspecifikacije%2Fidentifikatori%2FMBO%7C123456789&status=current";
  EXPECT_EQ(reqs[0]["query"], "identifier=urn%3Aoid%3A1.2.3" + patient);
  EXPECT_EQ(reqs[1]["query"], "_id=doc+1%26x" + patient);
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/fhir+json");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");

  // Nothing current, or nothing that reads as a DocumentReference: the reference is named.
  for (const std::string& body : {bundleOf({}), bundleOf({R"({"resourceType":"DocumentReference","status":1})"})}) {
    env.server->Script("GET", kDocRef, json::array({{{"status", 200}, {"body", body}}}));
    auto none = c->FindCurrentDocument(base::Context::Background(), "1", "urn:oid:9.9");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(),
              "dokument urn:oid:9.9 nije pronađen među aktivnim dokumentima pacijenta (možda je već zamijenjen ili storniran)");
  }
  env.server->Script("GET", kDocRef, json::array({{{"status", 503}, {"body", "down"}}}));
  auto down = c->FindCurrentDocument(base::Context::Background(), "1", "d");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().Text(), "CEZIH HTTP 503: down");
}

TEST(CezihDocuments, MockAnswersWithoutRequests) {
  auto env = Env::Get();
  auto mock = cezih::New("", "", cezihtest::kTokenURL, cezihtest::kAPIBase, true);
  auto post = mock->PostClinicalDocument(base::Context::Background(), "");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->JSON(), R"({"doc_ref_id":"mock-doc-ref-12345","status":"created","message":"Mock klinički dokument poslan"})");
  auto found = mock->FindCurrentDocument(base::Context::Background(), "", "urn:oid:1.2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->JSON(),
            R"({"resourceType":"DocumentReference","id":"urn:oid:1.2","masterIdentifier":)"
            R"({"value":"urn:oid:2.16.840.1.113883.2.7.50.2.1.0"},"status":"current","type":{"coding":[{"code":"011"}]},)"
            R"("subject":null,"date":"","content":null})");
  EXPECT_TRUE(env.server->Requests().empty());
}

// Every operation needs the service token first; without one nothing reaches the document service.
TEST(CezihDocuments, TokenFailureSendsNothing) {
  auto env = Env::Get();
  env.server->Token({{"status", 500}, {"body", "sso down"}});
  auto c = client();
  auto ctx = base::Context::Background();
  std::vector<std::string> errors = {
      c->PostClinicalDocument(ctx, "{}").error().Text(),
      c->FindCurrentDocument(ctx, "1", "d").error().Text(),
  };
  for (const auto& e : errors) EXPECT_EQ(e, "token: token HTTP 500: sso down");
  EXPECT_EQ(env.server->Requests().size(), errors.size()) << "token requests only";
}

}  // namespace
