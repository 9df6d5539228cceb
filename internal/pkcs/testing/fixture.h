// A GoogleTest fixture with the two cards of the agent open: an RSA identification token
// and a P-384 signing token (plus an Ed25519 token for refusals), closed after each test.
#pragma once

#include <gtest/gtest.h>

#include "pkcs/pkcs.h"
#include "pkcs/testing/testcard.h"

namespace pkcs::testing {

class OpenCards : public ::testing::Test {
 protected:
  void SetUp() override {
    set = TokenSet::Get("signer", {"Iden RSA=rsa2048", "Sign P384=p384", "Ed key=ed25519"});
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
