#include "cards.h"

#include "logger/logger.h"

namespace bridge {

void StartupCards::Close() {
  if (sign) sign->Close();
  if (iden) iden->Close();
}

StartupCards OpenStartupCards(const config::Config& cfg) {
  StartupCards cards;
  if (cfg.MockMode || cfg.CardPIN.empty()) return cards;
  auto iden = pkcs::Open(cfg.PKCS11ModulePath, cfg.CardPIN);
  if (!iden) {
    logger::Warn("Smart card inicijalizacija nije uspjela: {}", iden.error());
    logger::Warn("Bridge će raditi BEZ kartice — neki jobovi neće raditi");
    return cards;
  }
  cards.iden = *iden;
  // No PIN given: SIGN_PIN when it is set, since a token with a PIN of its own would count a
  // failed try at every start; else the card PIN.
  auto sign = cards.iden->OpenSignWithPIN("");
  if (!sign) {
    logger::Warn("Sign slot nije otvoren (write CEZIH operacije neće raditi): {}", sign.error());
    return cards;
  }
  cards.sign = *sign;
  logger::Info("✅ Sign slot otvoren za JWS potpise");
  return cards;
}

std::string CloudSignerOIB(const std::string& configured, const pkcs::Card* iden) {
  if (!configured.empty() || !iden) return configured;
  return pkcs::OIBFromCert(iden->IdentificationCert());
}

}  // namespace bridge
