// The clinical-document jobs against the CEZIH stand-in (at 127.0.0.1, so every job asks
// for production) with SoftHSM cards and the stand-in's remote signing service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "base/text.h"
#include "cezih/client.h"
#include "cezih/guard.h"
#include "cezih/identifier.h"
#include "extsigner/testing/standin.h"
#include "iti65/ids.h"
#include "jobs/clinical_docs.h"
#include "jobs/handler.h"
#include "logger/logger.h"
#include "pkcs/testing/fixture.h"
#include "signers.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Gateway prefix that every service path below is built on; the test server records and scripts
// requests by these full paths.
const std::string kGateway = "/services-router/gateway";
// Registry endpoint for new OIDs; SetUp scripts it to return two, and a send uses the first for
// the inner document and the second for the outer DocumentReference.
const std::string kOIDPath = kGateway + "/identifier-registry-services/api/v1/oid/generateOIDBatch";
const std::string kITI65 = kGateway + "/doc-mhd-svc/api/v1/iti-65-service";
const std::string kDocRef = kGateway + "/doc-mhd-svc/api/v1/DocumentReference";
const std::string kSignPath = kGateway + "/extsigner/api/sign";
// Identifier system for the patient's MBO; it appears both in the built subject and, joined as
// "system|value", in the parent search query.
const std::string kMBOSystem = "http://fhir.cezih.hr/specifikacije/identifikatori/MBO";

// Reply to a provide post; a successful send reports doc_ref_id "dr-7", which appears in this
// reply only in the second entry's location "DocumentReference/dr-7/_history/1".
const std::string kPostReply =
    R"({"resourceType":"Bundle","type":"transaction-response","entry":[{"response":{"status":"201","location":"List/1"}},)"
    R"({"response":{"status":"201","location":"DocumentReference/dr-7/_history/1"}}]})";

// Full parameters for a send. Each test erases or overrides keys from this set; document_title
// holds an ampersand and non-ASCII letters, which reach the built Composition unchanged.
Json sendParams() {
  return {{"cezih_produkcija", true},
          {"patient_mbo", "123456789"},
          {"patient_display", "Ana Anić"},
          {"practitioner_hzjz", "7654321"},
          {"practitioner_display", "dr. Ivo Ivić"},
          {"organization_hzzo", "999001"},
          {"organization_display", "Ordinacija"},
          {"encounter_id", "enc-1"},
          {"condition_global_id", "case-1"},
          {"document_type_code", "011"},
          {"document_type_display", "Nalaz"},
          {"document_title", "Nalaz & mišljenje"}};
}

// A current DocumentReference as CEZIH holds it.
Json parentDoc(const std::string& master = "urn:oid:5.5.5") {
  // Every value that replace or cancel can take over (type, subject, custodian, encounter, case)
  // differs from sendParams, so a test can tell which source each field came from.
  Json d = {{"resourceType", "DocumentReference"},
            {"id", "dr-1"},
            {"status", "current"},
            {"type", {{"coding", Json::array({{{"code", "012"}, {"display", "Otpusno pismo"}}})}}},
            {"subject", {{"display", "Ana Parent"}}},
            {"author", Json::array({{{"display", "dr. Parent"}}, {{"display", "second"}}})},
            {"custodian", {{"display", "Parent Org"}}},
            {"date", "2026-01-01"},
            {"content", Json::array({{{"attachment", {{"url", "x"}}}}})},
            {"context",
             {{"encounter", Json::array({{{"identifier", {{"value", "enc-parent"}}}}})},
              {"related", Json::array({{{"identifier", {{"value", "case-parent"}}}}})}}}};
  // An empty master leaves masterIdentifier out entirely, which the replace test needs for its
  // missing-identifier error.
  if (!master.empty()) d["masterIdentifier"] = {{"value", master}};
  return d;
}

// Wraps documents into a searchset Bundle; with an empty vector, total is 0 and entry is an empty
// array, which the jobs report as the parent not being found.
std::string searchReply(const std::vector<Json>& docs) {
  Json b = {{"resourceType", "Bundle"}, {"type", "searchset"}, {"total", docs.size()}, {"entry", Json::array()}};
  for (const auto& d : docs) b["entry"].push_back({{"resource", d}});
  return b.dump();
}

// Runs the jobs against the shared test server, with a fresh handler and default scripts for each
// test; the server object outlives the fixture because it comes from standin::Shared.
class DocumentJobs : public pkcs::testing::OpenCards {
 protected:
  void SetUp() override {
    OpenCards::SetUp();
    auto& shared = standin::Shared::Get();
    server = shared.server.get();
    // The client built below has to accept the test server's certificates, so the CA path is
    // installed first and must succeed.
    ASSERT_TRUE(cezih::PostaviCALanac(shared.certs.CAPath()));
    // Called here and again in TearDown, so no test starts with whatever an earlier test left for
    // forgetISToken to clear.
    cezih::forgetISToken();
    ::setenv("CEZIH_IS_CLIENT_ID", "bridge-id", 1);
    ::setenv("CEZIH_IS_CLIENT_SECRET", "bridge-secret", 1);
    ::setenv("CEZIH_IS_TOKEN_URL", (server->baseURL() + "/token").c_str(), 1);
    // The last argument is false; the mock test passes true and gets a client that sends no
    // request, so here every job really talks to the test server.
    client = cezih::New("bridge-id", "bridge-secret", server->baseURL() + "/token", server->baseURL(), false);
    // jobs::New is not relied on for a card signer; the CardSigner is set on the next line, built
    // from ec, and the noSigner case shows New alone leaves it unset.
    h = jobs::New(client, rsa);
    h.CardSigner = std::make_shared<bridge::CardSigner>(ec);
    // Default scripted replies: two OIDs, a created provide reply, and a search returning the
    // current parent; tests that call Reset must script again.
    server->Script("POST", kOIDPath, Json::array({{{"status", 200}, {"body", R"({"oid":["1.2.3.1","1.2.3.2"]})"}}}));
    server->Script("POST", kITI65, Json::array({{{"status", 201}, {"body", kPostReply}}}));
    server->Script("GET", kDocRef, Json::array({{{"status", 200}, {"body", searchReply({parentDoc()})}}}));
    // A per-process cache file keeps parallel test processes apart; the lock test opens and holds
    // this same path.
    iti65::resetOIDCacheForTest(oidCache.string());
  }
  void TearDown() override {
    for (const char* n : {"CEZIH_IS_CLIENT_ID", "CEZIH_IS_CLIENT_SECRET", "CEZIH_IS_TOKEN_URL"}) ::unsetenv(n);
    cezih::forgetISToken();
    OpenCards::TearDown();
  }

  // The process id in the name keeps concurrent test binaries from sharing one OID cache file.
  const fs::path oidCache = fs::temp_directory_path() / ("jobs-oids-" + std::to_string(::getpid()));

  // Runs a job with a background context, so no deadline applies; the deadline tests call h.Handle
  // themselves.
  jobs::Result run(const std::string& kind, const Json& params) const {
    return h.Handle(base::Context::Background(), kind, params, std::nullopt);
  }
  // The one bundle posted to the ITI-65 service.
  Json posted() const {
    // Expects exactly one post; when there is none, it returns a null Json after the failed
    // expectation, so callers index an empty value rather than crash.
    auto reqs = server->RequestsTo(kITI65);
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? Json() : Json::parse(reqs.back()["body"].get<std::string>());
  }
  // The document that a provide bundle's Binary carries.
  static Json innerOf(const Json& provide) {
    // Entry 2 of a provide bundle is the Binary, whose data is the inner document in standard
    // base64; a decode failure parses "null".
    auto bytes = base::DecodeBase64Std(provide["entry"][2]["resource"]["data"].get<std::string>());
    EXPECT_TRUE(bytes);
    return Json::parse(bytes ? *bytes : "null");
  }
  void expectVerified(const Json& bundle) const {
    // The report must say ok with ES384; the card-signed bundles, both inner and outer, are
    // checked this way.
    Json report = standin::VerifyBundleJWS(bundle.dump());
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["alg"], "ES384") << report.dump();
  }

  // The remote signing service of the stand-in as the jobs' cloud signer.
  void useCloudSigner() {
    auto ext = extsigner::NewClient(client->HTTPClient(), "12345678901");
    ext->BaseURL = server->baseURL() + kGateway + "/extsigner/api";
    // Polling every 20ms keeps the cloud tests fast; the deadline test depends on one scripted
    // poll being delayed 1500ms, far longer than this interval.
    ext->PollInterval = 20ms;
    h.CloudSigner = std::make_shared<bridge::CloudSigner>(ext);
  }

  // Borrowed from standin::Shared in SetUp; the fixture never owns or frees it.
  standin::Standin* server = nullptr;
  std::shared_ptr<cezih::Client> client;
  jobs::Handler h;
};

TEST(DocumentParams, DigFollowsFirstItems) {
  // A fixture for dig: arrays with two items, an empty array, a number, a nested object and a list
  // of strings.
  Json v = Json::parse(R"({"type":{"coding":[{"code":"011"},{"code":"x"}]},"author":[],"n":{"a":5},
                          "list":["first","second"],"context":{"encounter":[{"identifier":{"value":"e"}}]}})");
  // One path and the text dig must return for it.
  struct Case {
    std::initializer_list<std::string_view> path;
    const char* want;
  } cases[] = {
      {{"type", "coding", "code"}, "011"},
      {{"context", "encounter", "identifier", "value"}, "e"},
      {{"list"}, "first"},
      {{"author", "display"}, ""},
      {{"n", "a"}, ""},
      {{"n", "a", "b"}, ""},
      {{"missing"}, ""},
      {{"type"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::dig(v, c.path), c.want);
  // A top-level array also stands for its first item, so wrapping v in an array gives the same
  // "011".
  EXPECT_EQ(jobs::dig(Json::array({v}), {"type", "coding", "code"}), "011");
  // An empty path returns the value itself when it is a string.
  EXPECT_EQ(jobs::dig(Json("text"), {}), "text");
}

TEST(DocumentParams, CommonParameters) {
  // A second key is read only when the first reads as empty (a number reads as empty).
  auto p = jobs::extractCommonParams({{"patient_mbo", 5}, {"patient_id", "p"}, {"practitioner_hzjz", "h"},
                                      {"practitioner_id", "x"}, {"organization_id", "o"}});
  // patient_mbo is the number 5, which reads as empty, so patient_id "p" is used;
  // practitioner_hzjz "h" wins over practitioner_id "x"; organization_hzzo is absent, so
  // organization_id "o" is used.
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->PatientMBO, "p");
  EXPECT_EQ(p->PractitionerHZJZ, "h");
  EXPECT_EQ(p->OrgHZZO, "o");
  // Without practice_setting_code the default "1060000" applies, and with no document key
  // InnerDocumentBytes is empty.
  EXPECT_EQ(p->PracticeSettingCode, "1060000");
  EXPECT_EQ(p->InnerDocumentBytes, "");
  const Json ids = {{"patient_mbo", "m"}, {"practitioner_hzjz", "h"}, {"organization_hzzo", "o"}};
  Json q = ids;
  // Standard base64 round-trips: the decoded bytes are exactly the JSON text that was encoded.
  q["document_base64"] = base::Base64Std("{\"a\":1}");
  q["practice_setting_code"] = "2000000";
  EXPECT_EQ(jobs::extractCommonParams(q)->InnerDocumentBytes, "{\"a\":1}");
  EXPECT_EQ(jobs::extractCommonParams(q)->PracticeSettingCode, "2000000");
  // The JSON text wins, unchecked, and the base64 text is then not decoded.
  q["document_bundle_json"] = "not json";
  q["document_base64"] = "***";
  EXPECT_EQ(jobs::extractCommonParams(q)->InnerDocumentBytes, "not json");
  q.erase("document_bundle_json");
  // The three texts fail in different ways (a character outside the alphabet, missing padding,
  // data after "="), yet all give one error text with the key's name.
  for (const char* bad : {"***", "eyJhIjoxfQ", "eyJhIjoxfQ=x"}) {
    q["document_base64"] = bad;
    auto r = jobs::extractCommonParams(q);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Text(), "invalid document_base64: illegal base64 data");
  }
}

// Which message a job with several faults gets, and that nothing is posted.
TEST_F(DocumentJobs, OrderOfChecks) {
  const Json full = sendParams();
  // Copies the full set, erases the given keys, then adds the extra ones, so each case starts from
  // a valid send with only its own faults.
  auto without = [&](std::initializer_list<const char*> keys, Json extra = Json::object()) {
    Json p = full;
    for (const char* k : keys) p.erase(k);
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
  };
  // A null client with a working card signer, so only the missing client can fail.
  jobs::Handler noClient = jobs::New(nullptr, rsa);
  noClient.CardSigner = h.CardSigner;
  // Has a client but no CardSigner, since jobs::New alone does not set one.
  jobs::Handler noSigner = jobs::New(client, rsa);
  struct Case {
    const char* name;
    const jobs::Handler* handler;
    std::vector<const char*> kinds;
    Json params;
    std::string want;
  } cases[] = {
      {"no client", &noClient, {"send", "replace", "cancel"}, full, "CEZIH klijent nije inicijaliziran"},
      {"no card signer before the identities", &noSigner, {"send", "replace", "cancel"}, Json::object(),
       "Kartični potpis (TC04) nije konfiguriran — Sign slot nije otvoren"},
      {"no cloud signer", &h, {"send", "replace", "cancel"}, without({}, {{"signing_method", "cloud"}}),
       "Cloud potpis (TC05) nije konfiguriran — provjerite extsigner_enabled u config-u"},
      {"identities", &h, {"send", "replace", "cancel"}, without({"organization_hzzo"}, {{"document_base64", "***"}}),
       "patient_mbo, practitioner_hzjz, organization_hzzo obavezni"},
      {"ready document before the parent", &h, {"send", "replace", "cancel"},
       without({"encounter_id"}, {{"document_base64", "***"}, {"parent_doc_ref_id", "9.9"}}),
       "invalid document_base64: illegal base64 data"},
      {"JSON document wins over bad base64", &h, {"send"},
       without({"encounter_id"}, {{"document_base64", "***"}, {"document_bundle_json", "{}"}}),
       "encounter_id obavezan (TC12 prije TC18)"},
      {"send never looks at a parent", &h, {"send"}, without({"encounter_id"}, {{"parent_doc_ref_id", "9.9"}}),
       "encounter_id obavezan (TC12 prije TC18)"},
      {"case", &h, {"send"}, without({"condition_global_id"}), "condition_global_id obavezan (TC16 prije TC18)"},
      {"type", &h, {"send"}, without({"document_type_code"}), "document_type_code obavezan (npr. 011, 012, 013)"},
      {"parent before the context", &h, {"replace", "cancel"}, without({"encounter_id"}), "parent_doc_ref_id obavezan"},
  };
  for (const auto& c : cases) {
    for (const char* kind : c.kinds) {
      SCOPED_TRACE(std::string(c.name) + " / " + kind);
      // Reset before each run, so the empty-requests check only covers this job: every check fails
      // before any OID, search or post request.
      server->Reset();
      auto r = c.handler->Handle(base::Context::Background(), std::string("cezih.document.") + kind, c.params, std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.want);
      EXPECT_TRUE(server->Requests().empty());
    }
  }
}

TEST_F(DocumentJobs, SendSignsTheDocumentAndTheBundleWithTheCard) {
  // Per-process log path; removed first so the search below sees only this run's lines.
  const fs::path log = fs::temp_directory_path() / ("jobs-doc-log-" + std::to_string(::getpid()));
  fs::remove(log);
  ASSERT_TRUE(logger::SetFile(log.string()));
  auto r = run("cezih.document.send", sendParams());
  // The logger is reset right after the run, before any ASSERT can return early and leave it
  // writing to this file.
  logger::ResetForTest();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Json::parse(**r), Json::parse(R"({"doc_ref_id":"dr-7","full_response":)" + kPostReply +
                                          R"(,"status":"created","message":"Klinički dokument poslan u CEZIH"})"));

  // One registry call for two OIDs, no parent search, one post.
  auto oidReqs = server->RequestsTo(kOIDPath);
  ASSERT_EQ(oidReqs.size(), 1u);
  // Both OIDs come from one registry call with quantity 2, not one call per identifier.
  EXPECT_EQ(Json::parse(oidReqs[0]["body"].get<std::string>())["quantity"], 2);
  // A send has no parent, so the DocumentReference search is never called.
  EXPECT_TRUE(server->RequestsTo(kDocRef).empty());
  Json provide = posted();
  Json inner = innerOf(provide);

  // Both signatures verify independently; the document names the first OID, the
  // DocumentReference the second.
  expectVerified(provide);
  expectVerified(inner);
  EXPECT_EQ(inner["identifier"]["value"], "urn:oid:1.2.3.1");
  EXPECT_EQ(inner["entry"][0]["resource"]["title"], "Nalaz & mišljenje");
  // Entry 2 of the built document carries practitioner_hzjz as its identifier.
  EXPECT_EQ(inner["entry"][2]["resource"]["identifier"][0]["value"], "7654321");
  const Json& doc = provide["entry"][1]["resource"];
  EXPECT_EQ(doc["masterIdentifier"]["value"], "urn:oid:1.2.3.2");
  EXPECT_FALSE(doc.contains("relatesTo"));
  EXPECT_EQ(doc["subject"], Json::parse(R"({"display":"Ana Anić","identifier":{"system":")" + kMBOSystem +
                                        R"(","value":"123456789"},"type":"Patient"})"));
  EXPECT_EQ(doc["custodian"]["display"], "Ordinacija");
  // No practice_setting_code was given, so the default reaches the DocumentReference context.
  EXPECT_EQ(doc["context"]["practiceSetting"]["coding"][0]["code"], "1060000");
  EXPECT_EQ(doc["type"]["coding"][0]["display"], "Nalaz");
  // An empty string means neither the provide bundle nor the inner document has schema errors;
  // both are checked in one JSON array.
  EXPECT_EQ(standin::FhirSchemaErrors("[" + provide.dump() + "," + inner.dump() + "]"), "");

  std::ifstream in(log);
  std::stringstream lines;
  lines << in.rdbuf();
  // Whole lines with their level and trailing newline are matched, so a change to the message
  // wording or log format breaks this check.
  EXPECT_NE(lines.str().find("[INFO] TC18/19/20: dohvaćam 2 OID-a iz HZZO Registra (TC06)\n"), std::string::npos);
  EXPECT_NE(lines.str().find("[INFO] TC06 OID-ovi: inner=1.2.3.1 outer=1.2.3.2\n"), std::string::npos);
  fs::remove(log);
}

TEST_F(DocumentJobs, AReadyDocumentIsSignedAsReceived) {
  const std::string ready =
      R"({"resourceType":"Bundle","type":"document","identifier":{"value":"urn:oid:7.7"},"entry":[)"
      R"({"fullUrl":"urn:uuid:c1","resource":{"resourceType":"Composition","attester":[{"mode":"professional",)"
      R"("party":{"reference":"urn:uuid:p1"}}]}},{"fullUrl":"urn:uuid:p1","resource":{"resourceType":"Practitioner"}}]})";
  for (const char* key : {"document_bundle_json", "document_base64"}) {
    SCOPED_TRACE(key);
    // Reset drops the default scripts as well as the recorded requests, so both are scripted again
    // for each key.
    server->Reset();
    server->Script("POST", kOIDPath, Json::array({{{"status", 200}, {"body", R"({"oid":["1.2.3.1","1.2.3.2"]})"}}}));
    server->Script("POST", kITI65, Json::array({{{"status", 201}, {"body", kPostReply}}}));
    Json p = sendParams();
    // document_title applies only to a document built by the job, so it is removed to show that
    // nothing from it is mixed into a ready one.
    p.erase("document_title");
    p[key] = std::string(key) == "document_base64" ? base::Base64Std(ready) : ready;
    auto r = run("cezih.document.send", p);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(server->RequestsTo(kOIDPath).size(), 1u);  // both OIDs are still asked for
    Json provide = posted();
    Json inner = innerOf(provide);
    expectVerified(inner);
    // With its added signature removed, the inner document equals the input, so the job changes
    // nothing else in a ready document.
    Json unsigned_ = inner;
    unsigned_.erase("signature");
    EXPECT_EQ(unsigned_, Json::parse(ready));
    EXPECT_EQ(provide["entry"][1]["resource"]["masterIdentifier"]["value"], "urn:oid:1.2.3.2");
  }
}

TEST_F(DocumentJobs, FailuresOfTheStepsCarryTheirPrefixesAndPostNothing) {
  // The registry failing with HTTP 500 stops the send at its first step, with the status and body
  // in the message.
  server->Script("POST", kOIDPath, Json::array({{{"status", 500}, {"body", "down"}}}));
  auto r = run("cezih.document.send", sendParams());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "TC06 fetch OID: CEZIH OID generator HTTP 500: down");

  // A signer that cannot sign: the card's session is gone.
  server->Script("POST", kOIDPath, Json::array({{{"status", 200}, {"body", R"({"oid":["1.2.3.1","1.2.3.2"]})"}}}));
  // The CardSigner set in SetUp was built from ec, so after this close the card signer fails on
  // its next signature.
  ec->Close();
  r = run("cezih.document.send", sendParams());
  ASSERT_FALSE(r);
  // rfind(..., 0) == 0 checks only the prefix, since the text after it comes from the signer.
  EXPECT_EQ(r.error().Text().rfind("sign inner: ", 0), 0u) << r.error().Text();
  // A cancel with parent dr-1 asks for no OIDs and reaches its single signature step, which fails
  // with its own prefix.
  r = run("cezih.document.cancel", [] { Json p = sendParams(); p["parent_doc_ref_id"] = "dr-1"; return p; }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("sign cancel: ", 0), 0u) << r.error().Text();
  ec.reset();
  // Neither failing job posted anything.
  EXPECT_TRUE(server->RequestsTo(kITI65).empty());
}

// Without registry OIDs the document's identifiers are made locally; while another process
// holds the OID cache, the job fails at its deadline with the reason, and posts nothing.
TEST_F(DocumentJobs, ALockedOIDCacheFailsTheJobAtItsDeadline) {
  // Empty OIDs from the registry make the job generate identifiers locally, which requires the OID
  // cache lock.
  server->Script("POST", kOIDPath, Json::array({{{"status", 200}, {"body", R"({"oid":["",""]})"}}}));
  // flock locks belong to the open file description, so the job's own open of this path conflicts
  // with this lock even within one process.
  int held = ::open(oidCache.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);  // a lock of its own, as another process's
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The job blocks on the lock until this 2-second deadline; the error wraps the context's
  // deadline text.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(2));
  auto r = h.Handle(ctx, "cezih.document.send", sendParams(), std::nullopt);
  ::close(held);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "build inner: lokalni OID nije dodijeljen: OID cache " + oidCache.string() +
                                  " drži zaključanim drugi proces: context deadline exceeded");
  EXPECT_TRUE(server->RequestsTo(kITI65).empty());
  fs::remove(oidCache);
}

TEST_F(DocumentJobs, ReplaceFillsOnlyEmptyFieldsFromTheParent) {
  Json p = sendParams();
  // The five fields that replace is expected to fill from the parent.
  for (const char* k : {"encounter_id", "condition_global_id", "document_type_code", "patient_display", "organization_display"}) {
    p.erase(k);
  }
  // The value contains a point, so it is searched as the identifier "urn:oid:5.5.5", not as a
  // resource id.
  p["parent_doc_ref_id"] = "5.5.5";
  auto r = run("cezih.document.replace", p);
  ASSERT_TRUE(r) << r.error().Text();
  // A bare OID is searched as an identifier, among the patient's current documents.
  auto search = server->RequestsTo(kDocRef);
  ASSERT_EQ(search.size(), 1u);
  // The identifier and the system|MBO pair are query-escaped, and only current documents are
  // searched, so a parent already replaced or cancelled is not found.
  EXPECT_EQ(search[0]["query"], "identifier=urn%3Aoid%3A5.5.5&patient.identifier=" + base::QueryEscape(kMBOSystem + "|123456789") +
                                    "&status=current");
  Json provide = posted();
  const Json& doc = provide["entry"][1]["resource"];
  // The new document names the parent's master identifier, taken from the search result, with code
  // "replaces".
  EXPECT_EQ(doc["relatesTo"][0]["target"]["identifier"]["value"], "urn:oid:5.5.5");
  EXPECT_EQ(doc["relatesTo"][0]["code"], "replaces");
  EXPECT_EQ(doc["masterIdentifier"]["value"], "urn:oid:1.2.3.2");  // its own new identifier
  // Filled from the parent:
  EXPECT_EQ(doc["type"]["coding"][0]["code"], "012");
  EXPECT_EQ(doc["subject"]["display"], "Ana Parent");
  EXPECT_EQ(doc["custodian"]["display"], "Parent Org");
  EXPECT_EQ(doc["context"]["encounter"][0]["identifier"]["value"], "enc-parent");
  EXPECT_EQ(doc["context"]["related"][0]["identifier"]["value"], "case-parent");
  // Given by the job, kept:
  EXPECT_EQ(doc["type"]["coding"][0]["display"], "Nalaz");
  EXPECT_EQ(doc["author"][0]["display"], "dr. Ivo Ivić");
  expectVerified(provide);
  expectVerified(innerOf(provide));

  // A value without a point is a resource id.
  server->Reset();
  // An empty search result makes the replace fail with the not-found message.
  server->Script("GET", kDocRef, Json::array({{{"status", 200}, {"body", searchReply({})}}}));
  p["parent_doc_ref_id"] = "dr-1";
  r = run("cezih.document.replace", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "dohvat originalnog dokumenta: dokument dr-1 nije pronađen među aktivnim dokumentima pacijenta (možda je "
            "već zamijenjen ili storniran)");
  // Without a point the value is searched as _id, and _id is the first query parameter.
  EXPECT_EQ(server->RequestsTo(kDocRef)[0]["query"].get<std::string>().rfind("_id=dr-1&", 0), 0u);

  // A parent without a master identifier.
  server->Script("GET", kDocRef, Json::array({{{"status", 200}, {"body", searchReply({parentDoc("")})}}}));
  p["parent_doc_ref_id"] = "urn:oid:5.5";
  r = run("cezih.document.replace", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "dokument urn:oid:5.5 nema masterIdentifier");
  // The missing master identifier stops the job before it asks for OIDs or posts anything.
  EXPECT_TRUE(server->RequestsTo(kOIDPath).empty());
  EXPECT_TRUE(server->RequestsTo(kITI65).empty());
}

TEST_F(DocumentJobs, CancelNamesTheParentAndTakesItsType) {
  Json p = sendParams();
  // Type code and display given to a cancel are not used; the parent's type replaces both.
  p["document_type_code"] = "099";
  p["document_type_display"] = "ignored";
  p["parent_doc_ref_id"] = "dr-1";
  auto r = run("cezih.document.cancel", p);
  ASSERT_TRUE(r) << r.error().Text();
  // A cancel reuses the parent's master identifier, so it needs no new OIDs.
  EXPECT_TRUE(server->RequestsTo(kOIDPath).empty());  // a cancel asks for no OIDs
  Json cancel = posted();
  // A cancel posts two entries and carries no Binary, unlike a provide bundle.
  ASSERT_EQ(cancel["entry"].size(), 2u);
  const Json& doc = cancel["entry"][1]["resource"];
  EXPECT_EQ(doc["status"], "entered-in-error");
  EXPECT_EQ(doc["masterIdentifier"]["value"], "urn:oid:5.5.5");
  EXPECT_EQ(doc["type"]["coding"][0]["code"], "012");
  EXPECT_EQ(doc["type"]["coding"][0]["display"], "Otpusno pismo");
  // The encounter comes from the job's encounter_id "enc-1", not the parent's "enc-parent".
  EXPECT_EQ(doc["context"]["encounter"][0]["identifier"]["value"], "enc-1");
  expectVerified(cancel);
  EXPECT_EQ(standin::FhirSchemaErrors(cancel.dump()), "");

  // The parent has no type: the job's own code does not help.
  Json untyped = parentDoc();
  untyped.erase("type");
  server->Reset();
  server->Script("GET", kDocRef, Json::array({{{"status", 200}, {"body", searchReply({untyped})}}}));
  r = run("cezih.document.cancel", p);
  ASSERT_FALSE(r);
  // The parent has no type and the job's own code 099 is not a fallback, so the type check fails.
  EXPECT_EQ(r.error().Text(), "document_type_code obavezan (npr. 011, 012, 013)");

  // A master identifier that is no OID would name another document: refused, nothing posted.
  server->Script("GET", kDocRef, Json::array({{{"status", 200}, {"body", searchReply({parentDoc("urn:uuid:1234")})}}}));
  r = run("cezih.document.cancel", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "masterIdentifier \"urn:uuid:1234\" originalnog dokumenta nije \"urn:oid:\" vrijednost — storno nije poslan");
  EXPECT_TRUE(server->RequestsTo(kITI65).empty());
}

TEST_F(DocumentJobs, MockModeBuildsAndSignsButSendsNothing) {
  // The true last argument makes a client that answers locally; the card signer is still needed.
  jobs::Handler mock = jobs::New(cezih::New("", "", "", server->baseURL(), true), rsa);
  mock.CardSigner = h.CardSigner;
  server->Reset();
  // All three kinds succeed with parent dr-1, even though no parent search runs.
  for (const char* kind : {"send", "replace", "cancel"}) {
    Json p = sendParams();
    p["parent_doc_ref_id"] = "dr-1";
    auto r = mock.Handle(base::Context::Background(), std::string("cezih.document.") + kind, p, std::nullopt);
    ASSERT_TRUE(r) << kind << ": " << r.error().Text();
    EXPECT_EQ(**r, R"({"doc_ref_id":"mock-doc-ref-12345","status":"created","message":"Mock klinički dokument poslan"})");
  }
  // No request at all reached the server: no OIDs, no search, no post.
  EXPECT_TRUE(server->Requests().empty());
  // Without a card, the card signer is missing before any mock answer.
  auto r = jobs::New(cezih::New("", "", "", server->baseURL(), true), nullptr)
               .Handle(base::Context::Background(), "cezih.document.send", sendParams(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "Kartični potpis (TC04) nije konfiguriran — Sign slot nije otvoren");
}

// The cloud signer signs both bundles of its job through the remote signing service, while
// a card job running at the same time signs with the card.
TEST_F(DocumentJobs, CloudAndCardJobsSignEachWithTheirOwn) {
  useCloudSigner();
  // Every cloud signature first polls PENDING, then COMPLETED.
  server->Signer({{"polls", Json::array({{{"status", 200}, {"signatureStatus", "PENDING"}},
                                         {{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", "sign"}}})}});
  Json cloudParams = sendParams();
  cloudParams["signing_method"] = "cloud";
  // Distinct patient values let the posts and the service submissions be matched to their jobs.
  cloudParams["patient_mbo"] = "cloud-patient";
  Json cardParams = sendParams();
  cardParams["signing_method"] = "card";
  cardParams["patient_mbo"] = "card-patient";

  jobs::Result cloud, card;
  // Both jobs run at the same time on the one handler h.
  std::thread t1([&] { cloud = run("cezih.document.send", cloudParams); });
  std::thread t2([&] { card = run("cezih.document.send", cardParams); });
  t1.join();
  t2.join();
  ASSERT_TRUE(cloud) << cloud.error().Text();
  ASSERT_TRUE(card) << card.error().Text();

  // Two submissions to the service, both from the cloud job: the document, then the bundle.
  auto subs = server->RequestsTo(kSignPath);
  // The card job never calls the service, so both submissions belong to the cloud job: inner
  // first, then outer.
  ASSERT_EQ(subs.size(), 2u);
  std::vector<Json> submitted;
  for (const auto& s : subs) {
    // Each submission carries one FHIR_DOCUMENT in documents[0], in standard base64.
    Json d = Json::parse(s["body"].get<std::string>())["documents"][0];
    EXPECT_EQ(d["documentType"], "FHIR_DOCUMENT");
    submitted.push_back(Json::parse(*base::DecodeBase64Std(d["base64Document"].get<std::string>())));
  }
  EXPECT_EQ(submitted[0]["type"], "document");
  EXPECT_EQ(submitted[1]["type"], "transaction");
  EXPECT_EQ(submitted[1]["entry"][1]["resource"]["subject"]["identifier"]["value"], "cloud-patient");

  auto posts = server->RequestsTo(kITI65);
  ASSERT_EQ(posts.size(), 2u);
  for (const auto& post : posts) {
    Json provide = Json::parse(post["body"].get<std::string>());
    std::string patient = provide["entry"][1]["resource"]["subject"]["identifier"]["value"];
    if (patient == "cloud-patient") {
      // The service's document is posted as it came back, carrying the service's inner
      // document: each the bundle sent with its signature's data filled in.
      auto signedAs = [](Json sent, const std::string& tx) {
        // The service's signature data is the base64 of "standin-jws." plus the transaction id;
        // ids go tx-1, tx-2 in submission order.
        sent["signature"]["data"] = base::Base64Std("standin-jws." + tx);
        return sent;
      };
      // The outer bundle, tx-2, is posted exactly as the service returned it, and its Binary holds
      // the service's inner document from tx-1.
      EXPECT_EQ(provide, signedAs(submitted[1], "tx-2"));
      EXPECT_EQ(innerOf(provide), signedAs(submitted[0], "tx-1"));
    } else {
      EXPECT_EQ(patient, "card-patient");
      expectVerified(provide);
      expectVerified(innerOf(provide));
    }
  }
}

// A remote signature that the practitioner confirms after the job's deadline is not used:
// the job says so, and nothing further is signed or posted.
TEST_F(DocumentJobs, CloudSignatureAfterTheJobsDeadlineIsNotPosted) {
  useCloudSigner();
  // The first poll waits 1500ms, past the job's 1s deadline, so the completed signature comes too
  // late.
  server->Signer({{"polls", Json::array({{{"status", 200}, {"signatureStatus", "PENDING"}, {"delay_ms", 1500}},
                                         {{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", "sign"}}})}});
  Json params = sendParams();
  params["signing_method"] = "cloud";
  auto [job, endJob] = base::WithTimeout(base::Context::Background(), 1s);
  auto r = h.Handle(job, "cezih.document.send", params, std::nullopt);
  // Ends the job context right after the run.
  endJob();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sign inner: potpis je stigao nakon isteka roka posla — ništa nije poslano u CEZIH");
  // The error still wraps the deadline error, so callers can test it with base::Is.
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded()));
  // Only the inner document was submitted; the job stops before the outer signature.
  EXPECT_EQ(server->RequestsTo(kSignPath).size(), 1u);
  EXPECT_TRUE(server->RequestsTo(kITI65).empty());
}

// Each remote signature of the document jobs is checked: a reply that is not the bundle
// sent, signed, fails the job at that signature, and nothing is posted.
TEST_F(DocumentJobs, CloudRepliesThatAreNotTheSignedBundleAreNotPosted) {
  useCloudSigner();
  const std::string refused =
      "neispravan cloud potpis: vraćeni dokument nije JSON bundle: invalid character 'P' at offset 0 — ništa nije "
      "poslano u CEZIH";
  struct Case {
    const char* kind;
    // 1 for the inner signature, 2 for the outer; a cancel signs once, so it only has 1.
    size_t badAt;  // the signature of the job that gets the bad reply, from 1
    std::string want;
  } cases[] = {
      {"send", 1, "sign inner: " + refused},
      {"send", 2, "sign outer: " + refused},
      {"replace", 2, "sign outer: " + refused},
      {"cancel", 1, "sign cancel: " + refused},
  };
  Json params = sendParams();
  params["signing_method"] = "cloud";
  params["parent_doc_ref_id"] = "dr-1";
  for (const auto& c : cases) {
    // Transaction ids count all submissions across cases, so the bad one is tx-(before + badAt):
    // the second case starts with before = 1 and badAt = 2, so tx-3 is its outer signature.
    const size_t before = server->RequestsTo(kSignPath).size();
    // A COMPLETED reply whose signed text, once decoded, is not JSON.
    const Json bad = Json::array({{{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", base::Base64Std("Potpisano.")}}});
    // Every other transaction gets a completed, valid signature; only polls_for's transaction gets
    // the bad reply.
    server->Signer({{"polls", Json::array({{{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", "sign"}}})},
                    {"polls_for", {{"tx-" + std::to_string(before + c.badAt), bad}}}});
    auto r = run(std::string("cezih.document.") + c.kind, params);
    ASSERT_FALSE(r) << c.kind << " " << c.badAt;
    EXPECT_EQ(r.error().Text(), c.want);
    // The job makes exactly badAt submissions, so it stops at the bad signature and signs nothing
    // after it.
    EXPECT_EQ(server->RequestsTo(kSignPath).size() - before, c.badAt) << c.kind;
  }
  // None of the four jobs posted to the ITI-65 service.
  EXPECT_TRUE(server->RequestsTo(kITI65).empty());
}

}  // namespace
