/*
 * Tests start-up card opening and the OIB lookup against test tokens that TokenSet sets up by
 * name. A real-mode config with the test PIN should open both slots. Mock mode, an empty PIN and a
 * wrong PIN should each leave both cards empty. The OIB checks cover three rules: a configured
 * value wins, a null card gives an empty string, and only the first serialNumber with the "PNOHR-"
 * prefix counts.
 */
#include "cards.h"

#include <gtest/gtest.h>

#include "pkcs/testing/testcard.h"

namespace {

using pkcs::testing::kModule;
using pkcs::testing::kPin;
using pkcs::testing::TokenSet;

// A non-mock config from the defaults with the test module path, so only the PIN differs between
// cases.
config::Config realConfig(const std::string& pin) {
  config::Config cfg = config::Defaults();
  cfg.MockMode = false;
  cfg.CardPIN = pin;
  cfg.PKCS11ModulePath = kModule;
  return cfg;
}

TEST(StartupCards, OpensBothSlotsInRealModeWithAPin) {
  TokenSet::Get("startup", {"Iden RSA=rsa2048", "Sign P384=p384,oib=98765432109"}).Use();
  auto cards = bridge::OpenStartupCards(realConfig(kPin));
  ASSERT_TRUE(cards.iden);
  ASSERT_TRUE(cards.sign);
  EXPECT_EQ(cards.iden->Info()->Label, "Iden RSA");
  EXPECT_EQ(cards.sign->Info()->Label, "Sign P384");
  // The OIB comes from the identification certificate unless one is configured.
  EXPECT_EQ(bridge::CloudSignerOIB("", cards.iden.get()), "12345678901");
  EXPECT_EQ(bridge::CloudSignerOIB("11111111111", cards.iden.get()), "11111111111");
  EXPECT_EQ(bridge::CloudSignerOIB("", nullptr), "");
  // Close is called twice so that a repeated Close on the same cards is exercised.
  cards.Close();
  cards.Close();
}

TEST(StartupCards, NoCardInMockModeWithoutAPinOrWithAWrongPin) {
  TokenSet::Get("startup", {"Iden RSA=rsa2048", "Sign P384=p384,oib=98765432109"}).Use();
  config::Config mock = realConfig(kPin);
  mock.MockMode = true;
  // The three configs fail at different points: mock mode and the empty PIN return before any
  // module opens, while the wrong PIN fails in pkcs::Open.
  for (const auto& cfg : {mock, realConfig(""), realConfig("0000")}) {
    auto cards = bridge::OpenStartupCards(cfg);
    EXPECT_FALSE(cards.iden);
    EXPECT_FALSE(cards.sign);
  }
}

TEST(StartupCards, SerialNumbersWithoutThePrefixGiveNoOIB) {
  TokenSet::Get("plain-serial", {"Iden plain=p256,subj=/CN=Ivo Ivić/serialNumber=12345678901/serialNumber=HR-1",
                                 "Sign plain=p256,subj=/CN=Ivo Ivić/serialNumber=PNOHR-1/serialNumber=PNOHR-2"})
      .Use();
  auto cards = bridge::OpenStartupCards(realConfig(kPin));
  ASSERT_TRUE(cards.iden && cards.sign);
  // Neither serialNumber of this identification certificate starts with "PNOHR-", so no OIB is
  // found.
  EXPECT_EQ(bridge::CloudSignerOIB("", cards.iden.get()), "");
  // The first serialNumber with the prefix counts.
  EXPECT_EQ(bridge::CloudSignerOIB("", cards.sign.get()), "1");
  cards.Close();
}

}  // namespace
