// The agent jobs that look at the card and the patient lookup, with SoftHSM tokens and the
// CEZIH stand-in.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "cezih/client.h"
#include "cezih/guard.h"
#include "extsigner/testing/standin.h"
#include "jobs/handler.h"
#include "pkcs/pkcs.h"

namespace {

using base::json::Value;
using pkcs::testing::TokenSet;

// Runs a job and returns its JSON answer. A failed job, or one with no answer, gives a null Value,
// so the checks after it fail instead of dereferencing nothing.
Value run(const jobs::Handler& h, const std::string& kind, const Value& params = Value()) {
  auto r = h.Handle(base::Context::Background(), kind, params, std::nullopt);
  EXPECT_TRUE(r) << kind << ": " << r.error().Text();
  return r && *r ? Value::parse(**r) : Value();
}

// openssl prints "serial=1A2B" and a newline. The hex after the '=' is trimmed and turned into
// decimal through a BIGNUM, so it can be compared with the job's decimal serial: 1A2B gives 6699.
std::string decimalSerial(const std::string& certPath) {
  std::string hex = pkcs::testing::RunCommand("openssl x509 -noout -serial -in " + pkcs::testing::ShellQuote(certPath));
  hex = hex.substr(hex.find('=') + 1);
  hex.erase(hex.find_last_not_of("\n") + 1);
  BIGNUM* bn = nullptr;
  BN_hex2bn(&bn, hex.c_str());
  char* dec = BN_bn2dec(bn);
  std::string out = dec;
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

// One token set under test: its name, the token spec given to TokenSet::Get, then the expected
// label, key type name, signature length and public key algorithm.
struct CardCase {
  const char* set;
  const char* token;
  const char* label;
  const char* keyType;
  size_t signatureLen;
  const char* alg;
};

// The test's name in listings (ctest's names come from them): the token set, not raw bytes.
void PrintTo(const CardCase& k, std::ostream* os) { *os << k.set; }

class AgentCardJobs : public ::testing::TestWithParam<CardCase> {};

TEST_P(AgentCardJobs, CardTestAndStatus) {
  const CardCase& k = GetParam();
  auto set = TokenSet::Get(k.set, {k.token});
  set.Use();
  auto card = pkcs::Open(pkcs::testing::kModule, pkcs::testing::kPin);
  ASSERT_TRUE(card) << card.error().Text();
  // The handler has no CEZIH client, which is why the status answer below expects "cezih" and
  // "vpn" to be "unknown".
  auto h = jobs::New(nullptr, *card);

  Value r = run(h, "cezih.bridge.cardtest");
  EXPECT_EQ(r["card_info"]["label"], k.label);
  EXPECT_EQ(r["card_info"]["manufacturer"], "SoftHSM project");
  EXPECT_EQ(r["card_info"]["model"], "SoftHSM v2");
  EXPECT_FALSE(r["card_info"]["serial"].get<std::string>().empty());
  const Value& cert = r["certificate"];
  EXPECT_EQ(cert["common_name"], "Ana Anić");
  EXPECT_EQ(cert["subject"], "serialNumber=PNOHR-12345678901,CN=Ana Anić");
  EXPECT_EQ(cert["issuer"], "CN=Bridge Test CA");
  EXPECT_EQ(cert["serial"], decimalSerial(set.CertPath(1)));
  EXPECT_TRUE(standin::MatchesShape(cert["not_before"].get<std::string>(), "dddd-dd-ddTdd:dd:ddZ")) << cert["not_before"];
  EXPECT_TRUE(standin::MatchesShape(cert["not_after"].get<std::string>(), "dddd-dd-ddTdd:dd:ddZ")) << cert["not_after"];
  // Both times have the same fixed shape, so comparing them as text compares them in time.
  EXPECT_LT(cert["not_before"].get<std::string>(), cert["not_after"].get<std::string>());
  EXPECT_EQ(cert["public_key_alg"], k.alg);
  const Value& test = r["sign_test"];
  EXPECT_EQ(test["key_type"], k.keyType);
  EXPECT_EQ(test["signature_len"], k.signatureLen);
  EXPECT_EQ(test["success"], true);
  // The test runs with the local zone of the machine: "Z" or an offset.
  const std::string prefix = "Tamsilo Hub Bridge card test ";
  std::string signedText = test["data_signed"];
  // rfind at position 0 tests that the signed text starts with the prefix.
  ASSERT_EQ(signedText.rfind(prefix, 0), 0u) << signedText;
  std::string when = signedText.substr(prefix.size());
  EXPECT_TRUE(standin::MatchesShape(when, "dddd-dd-ddTdd:dd:ddZ") || standin::MatchesShape(when, "dddd-dd-ddTdd:dd:dd+dd:dd"))
      << when;

  Value s = run(h, "cezih.bridge.status");
  // card_serial must equal what cardtest reported for the same token.
  EXPECT_EQ(s, Value({{"card", "present"},
                      {"card_cn", "Ana Anić"},
                      {"card_label", k.label},
                      {"card_serial", r["card_info"]["serial"]},
                      {"cezih", "unknown"},
                      {"vpn", "unknown"}}));

  // A card whose token can no longer be read.
  (*card)->Close();
  // After Close, the token calls fail with CKR_CRYPTOKI_NOT_INITIALIZED (0x190), and the status
  // carries only the error.
  s = run(h, "cezih.bridge.status");
  EXPECT_EQ(s["card"], "absent");
  EXPECT_EQ(s["card_error"], "pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED");
  EXPECT_FALSE(s.contains("card_label") || s.contains("card_serial") || s.contains("card_cn"));
  auto failed = h.Handle(base::Context::Background(), "cezih.bridge.cardtest", Value(), std::nullopt);
  ASSERT_FALSE(failed);
  // cardTest wraps the Info failure with "Info", which gives this text.
  EXPECT_EQ(failed.error().Text(), "Info: pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED");
}

// Tests are named by the alg field, RSA and ECDSA. The EC signature length of 96 is two 48-byte
// P-384 values.
INSTANTIATE_TEST_SUITE_P(Keys, AgentCardJobs,
                         ::testing::Values(CardCase{"cezih-card-rsa", "Iden RSA=rsa2048", "Iden RSA", "RSA", 256, "RSA"},
                                           CardCase{"cezih-card-ec", "Iden EC=p384", "Iden EC", "EC (Elliptic Curve)", 96,
                                                    "ECDSA"}),
                         [](const auto& info) { return std::string(info.param.alg); });

// With no card, the job fails on its first check, before any token call.
TEST(AgentJobs, CardTestWithoutCard) {
  auto r = jobs::New(nullptr, nullptr).Handle(base::Context::Background(), "cezih.bridge.cardtest", Value(), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "kartica nije inicijalizirana — provjerite je li ubačena i konfiguriran PIN");
}

TEST(AgentJobs, StatusAndPatientLookupAgainstTheStandIn) {
  auto& shared = standin::Shared::Get();
  ASSERT_TRUE(cezih::PostaviCALanac(shared.certs.CAPath()));

  // Mock mode and a client without a token endpoint answer without a request.
  for (bool mock : {true, false}) {
    // Id, secret and token URL are empty. Only cezih_mode tells the mock client from the real one.
    auto h = jobs::New(cezih::New("", "", "", shared.server->baseURL(), mock), nullptr);
    Value s = run(h, "cezih.bridge.status");
    EXPECT_EQ(s["cezih"], "authenticated");
    EXPECT_EQ(s["cezih_mode"], mock ? "mock" : "real");
  }
  // A token refused by the endpoint is a status value, not a failure.
  shared.server->Token({{"status", 401}, {"body", "no"}});
  auto tokenClient = cezih::New("bridge-id", "bridge-secret", shared.server->baseURL() + "/token",
                                shared.server->baseURL(), false);
  Value s = run(jobs::New(tokenClient, nullptr), "cezih.bridge.status", Value{{"cezih_produkcija", true}});
  EXPECT_EQ(s["cezih"], "error");
  EXPECT_EQ(s["cezih_error"], "token HTTP 401: no");
  // The refused token request is made exactly once.
  EXPECT_EQ(shared.server->RequestsTo("/token").size(), 1u);

  // The patient lookup reaches the production host only for a production job.
  shared.server->Reset();
  const std::string path = "/services-router/gateway/patient-registry-services/api/v1/Patient";
  shared.server->Script("GET", path,
                        Value::array({{{"status", 200},
                                       {"body", R"({"total":1,"entry":[{"resource":{"resourceType":"Patient","id":"p9"}}]})"}}}));
  auto h = jobs::New(cezih::New("", "", "", shared.server->baseURL(), false), nullptr);
  // With cezih_produkcija true, the lookup makes its one request. It answers with the first
  // entry's resource as "fhir" and "cezih" as the source.
  Value p = run(h, "cezih.patient.get", Value{{"oib", "12345678901"}, {"cezih_produkcija", true}});
  EXPECT_EQ(p, Value::parse(R"({"fhir":{"resourceType":"Patient","id":"p9"},"source":"cezih"})"));
  ASSERT_EQ(shared.server->Requests().size(), 1u);

  shared.server->Reset();
  auto refused = h.Handle(base::Context::Background(), "cezih.patient.get", Value{{"oib", "12345678901"}}, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "http: Get \"" + shared.server->baseURL() + path +
                                        "?identifier=12345678901\": CEZIH produkcija nije uključena za ovu kliniku");
  EXPECT_TRUE(shared.server->Requests().empty());
}

}  // namespace
