// The Node checkers that other components' tests rely on: the FHIR schema and the
// independent JWS verification of a bundle signed on a SoftHSM card.
#include <gtest/gtest.h>

#include "extsigner/testing/standin.h"
#include "pkcs/testing/fixture.h"
#include "signing/signing.h"

namespace {

using Json = nlohmann::json;

TEST(Checkers, FhirSchemaTellsValidFromInvalid) {
  // An empty string means the checker reported the resource valid.
  EXPECT_EQ(standin::FhirSchemaErrors(R"({"resourceType":"Patient","gender":"female"})"), "");
  EXPECT_NE(standin::FhirSchemaErrors(R"({"resourceType":"Patient","gender":5})"), "");
  // One invalid resource in an array is enough to make the whole input fail.
  EXPECT_NE(standin::FhirSchemaErrors(R"([{"resourceType":"Bundle","type":"message"},{"resourceType":"Nope"}])"), "");
}

// The fixture supplies the open rsa and ec cards used below.
class CheckersJWS : public pkcs::testing::OpenCards {};

TEST_F(CheckersJWS, CardSignatureVerifiesAndATamperedBundleDoesNot) {
  const std::string bundle = R"({"resourceType":"Bundle","type":"message","entry":[{"resource":{"resourceType":"Condition","note":"Anić"}}]})";
  // Each card signs the same bundle. The expected algorithm is RS256 for the RSA card and ES384
  // for the EC card.
  for (auto* card : {rsa.get(), ec.get()}) {
    auto signedBundle = signing::SignBundle(*card, bundle, "1234567");
    ASSERT_TRUE(signedBundle) << signedBundle.error().Text();
    Json report = standin::VerifyBundleJWS(*signedBundle);
    EXPECT_EQ(report["ok"], true) << report.dump();
    EXPECT_EQ(report["alg"], card == rsa.get() ? "RS256" : "ES384");

    Json tampered = Json::parse(*signedBundle);
    // A single changed character in a resource must make verification fail, because the signature
    // covers the bundle's content.
    tampered["entry"][0]["resource"]["note"] = "Anic";
    EXPECT_EQ(standin::VerifyBundleJWS(tampered.dump())["ok"], false);
  }
}

}  // namespace
