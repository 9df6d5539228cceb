// A GoogleTest fixture with the two cards of the agent open: an RSA identification token
// and a P-384 signing token, closed after each test. Further tokens of the set, opened by
// label: "Ed key" (Ed25519), "P256 key", "P521 key". Token n has tokN.cert.pem in set.dir.
#pragma once

#include <gtest/gtest.h>

#include "pkcs/pkcs.h"
#include "pkcs/testing/testcard.h"

namespace pkcs::testing {

class OpenCards : public ::testing::Test {
 protected:
  void SetUp() override {
    set = TokenSet::Get("signer", {"Iden RSA=rsa2048", "Sign P384=p384", "Ed key=ed25519", "P256 key=p256",
                                    "P521 key=p521"});
    set.Use();
    auto iden = pkcs::Open(kModule, kPin);
    ASSERT_TRUE(iden) << iden.error().Text();
    rsa = *iden;
    auto sign = rsa->OpenSignWithPIN(kPin);
    ASSERT_TRUE(sign) << sign.error().Text();
    ec = *sign;
  }
  void TearDown() override {
    if (ec) ec->Close();
    if (rsa) rsa->Close();
  }
  TokenSet set;
  std::shared_ptr<pkcs::Card> rsa, ec;
};

}  // namespace pkcs::testing
