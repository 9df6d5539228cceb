#include "signers.h"

#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "cezih/client.h"
#include "cezih/guard.h"
#include "extsigner/signed_bundle.h"
#include "extsigner/testing/standin.h"
#include "signing/signing.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The reference expected in "who" when a document bundle yields no reference or an empty one.
const std::string kZero = "urn:uuid:00000000-0000-0000-0000-000000000000";

// Wraps fields as a Composition entry, the shape findCompositionAttesterRef looks for under
// entry[].resource.
json composition(json fields) {
  fields["resourceType"] = "Composition";
  return json{{"resource", fields}};
}

json documentBundle(json entries) { return json{{"resourceType", "Bundle"}, {"type", "document"}, {"entry", entries}}; }

// Each case checks the whole placeholder: empty data, the chosen who, a type independent of the
// case, the shape of when, the document type of the output, and that removing the signature gives
// back exactly the input bundle.
TEST(Placeholder, WhoFollowsTheBundleType) {
  const json prof = {{"mode", "professional"}, {"party", {{"reference", "Practitioner/p1"}}}};
  const json official = {{"mode", "official"}, {"party", {{"reference", "Organization/o1"}}}};
  const json author = json::array({{{"reference", "Practitioner/a1"}}});
  struct Case {
    const char* name;
    json bundle;
    json who;
    const char* docType;
  } cases[] = {
      {"message", {{"resourceType", "Bundle"}, {"type", "message"}},
       {{"identifier", {{"system", signing::kSystemHZJZ}, {"value", "HZJZ-7"}}}, {"type", "Practitioner"}},
       "FHIR_MESSAGE"},
      {"transaction", {{"type", "transaction"}},
       {{"identifier", {{"system", signing::kSystemHZJZ}, {"value", "HZJZ-7"}}}, {"type", "Practitioner"}},
       "FHIR_DOCUMENT"},
      {"professional attester wins over author and order",
       documentBundle({{{"resource", {{"resourceType", "Patient"}}}}, composition({{"attester", {official, prof}}, {"author", author}})}),
       {{"reference", "Practitioner/p1"}}, "FHIR_DOCUMENT"},
      {"only official attester, no author", documentBundle({composition({{"attester", {official}}})}), {{"reference", kZero}},
       "FHIR_DOCUMENT"},
      {"official attester and an author", documentBundle({composition({{"attester", {official}}, {"author", author}})}),
       {{"reference", "Practitioner/a1"}}, "FHIR_DOCUMENT"},
      {"empty professional reference beats the author",
       documentBundle({composition({{"attester", {{{"mode", "professional"}, {"party", {{"reference", ""}}}}}}, {"author", author}})}),
       {{"reference", kZero}}, "FHIR_DOCUMENT"},
      {"professional without a text reference is passed over",
       documentBundle({composition({{"attester", {{{"mode", "professional"}, {"party", {{"reference", 5}}}}, prof}}})}),
       {{"reference", "Practitioner/p1"}}, "FHIR_DOCUMENT"},
      {"entries that are not Compositions", documentBundle({1, {{"resource", "x"}}, {{"resource", {{"resourceType", "List"}}}}}),
       {{"reference", kZero}}, "FHIR_DOCUMENT"},
  };
  for (const auto& c : cases) {
    auto out = bridge::ensureSignaturePlaceholder(c.bundle.dump(), "HZJZ-7");
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    json b = json::parse(*out);
    const json& sig = b["signature"];
    EXPECT_EQ(sig["data"], "") << c.name;
    EXPECT_EQ(sig["who"], c.who) << c.name;
    EXPECT_EQ(sig["type"], json::parse(R"([{"code":"1.2.840.10065.1.12.1.1","system":"urn:iso-astm:E1762-95:2013"}])"));
    // The time must carry milliseconds and a numeric offset, whatever the clock reads.
    EXPECT_TRUE(standin::MatchesShape(sig["when"].get<std::string>(), "dddd-dd-ddTdd:dd:dd.ddd+dd:dd")) << sig["when"];
    EXPECT_EQ(bridge::detectExtSignerDocType(*out), c.docType) << c.name;
    // With the signature removed the re-parsed output equals the input, so no other member was
    // added or changed.
    b.erase("signature");
    EXPECT_EQ(b, c.bundle) << c.name;
  }
}

// Both inputs keep irregular spacing or the number 1.50, which only an unchanged return preserves.
TEST(Placeholder, KeptOrRefused) {
  // A bundle with a signature member, whatever its value, comes back byte for byte.
  for (std::string in : {R"({"type":"message","z":1,  "signature":null})", R"({"signature":{"data":"x"},"a":[1.50]})"}) {
    auto out = bridge::ensureSignaturePlaceholder(in, "1");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, in);
  }
  // Written sorted and escaped like every generic JSON.
  auto out = bridge::ensureSignaturePlaceholder(R"({"type":"collection","b":"<&>","a":1})", "1");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->substr(0, 31), R"({"a":1,"b":"\u003c\u0026\u003e")");
  // "not json" fails to parse, while "[1]" and "null" parse but are not objects.
  for (const char* bad : {"not json", "[1]", "null"}) EXPECT_FALSE(bridge::ensureSignaturePlaceholder(bad, "1")) << bad;
}

// Only the five listed types, exactly as written, are documents; "Document" differs by case and 7
// is not a string.
TEST(DocType, Table) {
  for (const char* t : {"document", "transaction", "batch", "batch-response", "transaction-response"}) {
    EXPECT_EQ(bridge::detectExtSignerDocType(json{{"type", t}}.dump()), "FHIR_DOCUMENT") << t;
  }
  for (std::string in : {R"({"type":"message"})", R"({"type":"Document"})", R"({"type":7})", "{}", "[]", "not json"}) {
    EXPECT_EQ(bridge::detectExtSignerDocType(in), "FHIR_MESSAGE") << in;
  }
}

class CloudSignerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& shared = standin::Shared::Get();
    server_ = shared.server.get();
    ASSERT_TRUE(cezih::PostaviCALanac(shared.certs.CAPath()));
    // The CEZIH client's HTTP client, as start-up hands it over: 127.0.0.1 is a production host.
    auto cz = cezih::New("", "", "", server_->baseURL(), false);
    client_ = extsigner::NewClient(cz->HTTPClient(), "12345678901");
    client_->BaseURL = server_->baseURL() + "/services-router/gateway/extsigner/api";
    client_->PollInterval = 20ms;
    signer_ = std::make_shared<bridge::CloudSigner>(client_);
  }
  // The recorded requests to the sign endpoint, one per submission.
  std::vector<json> submissions() const { return server_->RequestsTo("/services-router/gateway/extsigner/api/sign"); }

  standin::Standin* server_ = nullptr;
  std::shared_ptr<extsigner::Client> client_;
  std::shared_ptr<bridge::CloudSigner> signer_;
};

TEST_F(CloudSignerTest, SendsThePlaceholderAndReturnsTheServiceDocument) {
  // The first poll reports PENDING, so the signer must keep waiting until the COMPLETED answer
  // arrives.
  server_->Signer({{"polls", json::array({{{"status", 200}, {"signatureStatus", "PENDING"}},
                                          {{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", "sign"}}})}});
  // The binding with SaProdukcijom(..., true) is what lets the bundle leave; calling the signer
  // directly does not (next test).
  auto job = cezih::PotpisnikZaPosao(cezih::SaProdukcijom(base::Context::Background(), true), signer_);
  auto out = job->SignBundle(R"({"resourceType":"Bundle","type":"message"})", "HZJZ-9");
  ASSERT_TRUE(out) << out.error().Text();
  auto subs = submissions();
  ASSERT_EQ(subs.size(), 1u);
  // The request body carries a documents array whose first element holds the type and the base64
  // text sent.
  json doc = json::parse(subs[0]["body"].get<std::string>())["documents"][0];
  EXPECT_EQ(doc["documentType"], "FHIR_MESSAGE");
  json sent = json::parse(*base::DecodeBase64Std(doc["base64Document"].get<std::string>()));
  EXPECT_EQ(sent["signature"]["who"]["identifier"]["value"], "HZJZ-9");
  EXPECT_EQ(sent["signature"]["data"], "");
  // The service's document, which is the bundle sent with its signature's data filled in.
  json returned = json::parse(*out);
  EXPECT_EQ(returned["signature"]["data"], base::Base64Std("standin-jws.tx-1"));
  returned["signature"]["data"] = "";
  EXPECT_EQ(returned, sent);

  // A signed bundle goes out byte for byte, as a document when it is a transaction.
  server_->Reset();
  // The bundle already has a signature member, so the placeholder leaves it untouched and its odd
  // spacing must survive into the submission.
  const std::string own = R"({"type":"transaction", "signature":{"data":""}})";
  ASSERT_TRUE(job->SignBundle(own, "HZJZ-9"));
  doc = json::parse(submissions()[0]["body"].get<std::string>())["documents"][0];
  EXPECT_EQ(doc["documentType"], "FHIR_DOCUMENT");
  EXPECT_EQ(*base::DecodeBase64Std(doc["base64Document"].get<std::string>()), own);
}

TEST_F(CloudSignerTest, FailuresReachTheCaller) {
  // Without the job's production switch the guard keeps the bundle in.
  auto out = signer_->SignBundle(R"({"type":"message"})", "1");
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), cezih::ErrProdukcijaNijeUkljucena()));
  EXPECT_EQ(out.error().Text().rfind("submit sign: sign POST: Post \"", 0), 0u) << out.error().Text();
  EXPECT_TRUE(server_->Requests().empty());

  // "{oops" does not parse, so the failure comes from the placeholder step with its wrap prefix
  // and nothing is sent.
  out = signer_->SignBundleCtx(cezih::SaProdukcijom(base::Context::Background(), true), "{oops", "1");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text().rfind("ensure signature placeholder: ", 0), 0u) << out.error().Text();

  // A single REJECTED poll with errorCode USER ends the wait with that status and code as the
  // error text.
  server_->Signer({{"polls", json::array({{{"status", 200}, {"signatureStatus", "REJECTED"}, {"errorCode", "USER"}}})}});
  out = signer_->SignBundleCtx(cezih::SaProdukcijom(base::Context::Background(), true), "{}", "1");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "REJECTED: USER");
}

TEST_F(CloudSignerTest, OwnLimitEndsTheWait) {
  // The script only ever answers PENDING, so only Limit can end this wait.
  server_->Signer({{"polls", json::array({{{"status", 200}, {"signatureStatus", "PENDING"}}})}});
  // At 300 ms the wait ends with ErrDeadlineExceeded; the 2 s bound shows it did not run to the
  // default poll limits.
  signer_->Limit = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto out = signer_->SignBundleCtx(cezih::SaProdukcijom(base::Context::Background(), true), "{}", "1");
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrDeadlineExceeded())) << out.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // Within the limit and the client's own polling limit a late confirmation still counts.
  server_->Reset();
  // Two polls delayed 150 ms each plus the 20 ms interval finish in roughly 350 ms, inside both
  // Limit (1500 ms) and MaxPollWait (1 s), so the COMPLETED answer is accepted.
  server_->Signer({{"polls", json::array({{{"status", 200}, {"signatureStatus", "PENDING"}, {"delay_ms", 150}},
                                          {{"status", 200}, {"signatureStatus", "PENDING"}, {"delay_ms", 150}},
                                          {{"status", 200}, {"signatureStatus", "COMPLETED"}, {"signed", "sign"}}})}});
  signer_->Limit = 1500ms;
  client_->MaxPollWait = 1s;
  out = signer_->SignBundleCtx(cezih::SaProdukcijom(base::Context::Background(), true), "{}", "1");
  ASSERT_TRUE(out) << out.error().Text();
}

// What the service returns goes to CEZIH only when it is the bundle sent, in its RFC 8785
// form, with a signature whose data is filled in; the signature's own form is the service's.
TEST_F(CloudSignerTest, OnlyTheBundleSentWithItsSignatureIsAccepted) {
  // The bundle already carries a signature with empty data, so it is sent unchanged; it includes
  // escaped characters and 1.50 so that written-otherwise returns can be compared.
  const std::string sent =
      R"({"resourceType":"Bundle","type":"message","entry":[{"resource":{"resourceType":"Patient",)"
      R"("identifier":[{"system":"mbo","value":"100000001"}],"name":[{"text":"Ana \u003cA\u0026B\u003e"}]}}],)"
      R"("total":1.50,"signature":{"data":"","when":"2026-03-01T09:30:00.000+01:00"}})";
  const std::string bad = "neispravan cloud potpis: ";
  const std::string nothingSent = " — ništa nije poslano u CEZIH";
  struct Case {
    const char* name;
    std::string returned;
    // Every failing case yields the same prefix and suffix around its specific reason.
    std::string err;  // empty: accepted
  } cases[] = {
      {"plain text", "Potpisano.", bad + "vraćeni dokument nije JSON bundle: invalid character 'P' at offset 0" + nothingSent},
      {"an array", "[" + sent + "]", bad + "vraćeni dokument nije JSON bundle" + nothingSent},
      {"cut short", sent.substr(0, 40), bad + "vraćeni dokument nije JSON bundle: unexpected end of JSON input" + nothingSent},
      {"another patient's bundle",
       R"({"resourceType":"Bundle","type":"message","entry":[{"resource":{"resourceType":"Patient",)"
       R"("identifier":[{"system":"mbo","value":"100000002"}],"name":[{"text":"Ana <A&B>"}]}}],"total":1.5,)"
       R"("signature":{"data":"c2ln"}})",
       bad + "vraćeni bundle se razlikuje od poslanog na potpis" + nothingSent},
      {"a member added", R"({"resourceType":"Bundle","type":"message","entry":[{"resource":{"resourceType":"Patient",)"
                         R"("identifier":[{"system":"mbo","value":"100000001"}],"name":[{"text":"Ana <A&B>"}]}}],"total":1.5,)"
                         R"("id":"x","signature":{"data":"c2ln"}})",
       bad + "vraćeni bundle se razlikuje od poslanog na potpis" + nothingSent},
      {"a number changed", R"({"resourceType":"Bundle","type":"message","entry":[{"resource":{"resourceType":"Patient",)"
                           R"("identifier":[{"system":"mbo","value":"100000001"}],"name":[{"text":"Ana <A&B>"}]}}],"total":1.51,)"
                           R"("signature":{"data":"c2ln"}})",
       bad + "vraćeni bundle se razlikuje od poslanog na potpis" + nothingSent},
      {"unsigned, as sent", sent, bad + "vraćeni bundle nema signature.data" + nothingSent},
      {"no signature", R"({"resourceType":"Bundle","type":"message","total":1.5})", bad + "vraćeni bundle nema signature.data" + nothingSent},
      {"null signature", R"({"signature":null})", bad + "vraćeni bundle nema signature.data" + nothingSent},
      {"data not a text", R"({"signature":{"data":7}})", bad + "vraćeni bundle nema signature.data" + nothingSent},
      // The same bundle written otherwise (members in another order, spaces, escapes and
      // numbers in other forms) with the service's own signature element.
      {"the bundle signed, written otherwise",
       R"({ "total": 15e-1, "type": "message", "resourceType": "Bundle",)"
       R"( "signature": {"who": {"reference": "Practitioner/1"}, "data": "ZXlK..", "sigFormat": "application/jose"},)"
       R"( "entry": [{"resource": {"name": [{"text": "Ana <A&B>"}], "resourceType": "Patient",)"
       R"( "identifier": [{"value": "100000001", "system": "mbo"}]}}]})",
       ""},
  };
  auto job = cezih::PotpisnikZaPosao(cezih::SaProdukcijom(base::Context::Background(), true), signer_);
  for (const auto& c : cases) {
    server_->Reset();
    // Each case gets a fresh server answering one COMPLETED poll with the case's text,
    // base64-encoded.
    server_->Signer({{"polls", json::array({{{"status", 200}, {"signatureStatus", "COMPLETED"},
                                              {"signed", base::Base64Std(c.returned)}}})}});
    auto out = job->SignBundle(sent, "HZJZ-9");
    // Every case, failing or not, made exactly one submission, so each rejection happens on the
    // returned document after sending.
    ASSERT_EQ(submissions().size(), 1u) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
      // An accepted document is returned exactly as the service wrote it, not normalized.
      EXPECT_EQ(*out, c.returned) << c.name;
      continue;
    }
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Text(), c.err) << c.name;
    // Every rejection can be recognized as extsigner::ErrNeispravanPotpis, whatever its text.
    EXPECT_TRUE(base::Is(out.error(), extsigner::ErrNeispravanPotpis())) << c.name;
  }
}

// A stop abandons a pending wait at once, also through the job's binding (which gives the
// signature a context of its own, free of the job's deadline).
TEST_F(CloudSignerTest, StopEndsAPendingWait) {
  server_->Signer({{"polls", json::array({{{"status", 200}, {"signatureStatus", "PENDING"}}})}});
  // stopAll stands for the process stop; it cancels the context given to the signer as Stop.
  auto [stop, stopAll] = base::WithCancel(base::Context::Background());
  signer_->Stop = stop;
  auto job = cezih::PotpisnikZaPosao(cezih::SaProdukcijom(base::Context::Background(), true), signer_);
  // Cancels after 300 ms while the signer is still polling the endless PENDING answer.
  std::jthread stopper([stopAll] {
    std::this_thread::sleep_for(300ms);
    stopAll();
  });
  auto start = std::chrono::steady_clock::now();
  auto out = job->SignBundle(R"({"type":"message"})", "1");
  ASSERT_FALSE(out);
  EXPECT_TRUE(base::Is(out.error(), base::ErrCanceled())) << out.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // At least one poll happened, so the stop interrupted a wait already in progress rather than the
  // submission.
  EXPECT_GE(server_->RequestsTo("/services-router/gateway/extsigner/api/getSignedDocuments").size(), 1u);
  // After the stop nothing more is sent.
  server_->Reset();
  // Stop is already cancelled, so WithStop cancels the new context at once and the call fails
  // before any request.
  EXPECT_FALSE(job->SignBundle(R"({"type":"message"})", "1"));
  EXPECT_TRUE(server_->Requests().empty());
}

TEST(CloudSignerDefaults, ServiceIsOnATestHost) {
  auto u = http::URL::Parse(extsigner::kDefaultBaseURL);
  ASSERT_TRUE(u);
  EXPECT_TRUE(cezih::JeCertHost(u->Hostname()));
  auto c = extsigner::NewClient(nullptr, "1");
  EXPECT_EQ(c->SourceSystem, "DEV");
  EXPECT_EQ(c->PollInterval, 3s);
  EXPECT_EQ(c->MaxPollWait, 120s);
  // The signer's own Limit of 150 s is longer than the client's MaxPollWait of 120 s.
  EXPECT_EQ(bridge::CloudSigner(c).Limit, 150s);
}

// The token set provides a card with an EC P-384 identification key, opened through the test
// module and PIN.
TEST(CardSignerTest, SignsWithTheCard) {
  auto set = pkcs::testing::TokenSet::Get("cezih-card-ec", {"Iden EC=p384"});
  set.Use();
  auto card = pkcs::Open(pkcs::testing::kModule, pkcs::testing::kPin);
  ASSERT_TRUE(card) << card.error().Text();
  bridge::CardSigner signer(*card);
  const std::string in = R"({"resourceType":"Bundle","type":"message"})";
  auto out = signer.SignBundle(in, "HZJZ-3");
  ASSERT_TRUE(out) << out.error().Text();
  json b = json::parse(*out);
  EXPECT_FALSE(b["signature"]["data"].get<std::string>().empty());
  EXPECT_EQ(b["signature"]["who"]["identifier"]["value"], "HZJZ-3");
  // Failures of the signature pass unchanged.
  auto bad = signer.SignBundle("{oops", "HZJZ-3");
  // The same bad input signed directly must fail with the same text, showing CardSigner adds no
  // wrapping.
  auto direct = signing::SignBundle(**card, "{oops", "HZJZ-3");
  ASSERT_FALSE(bad);
  ASSERT_FALSE(direct);
  EXPECT_EQ(bad.error().Text(), direct.error().Text());
  (*card)->Close();
}

}  // namespace
