// The practitioner's smart card at start-up: the identification and signing cards, and
// the OIB that the cloud signer takes from the identification certificate.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "pkcs/pkcs.h"

namespace bridge {

struct StartupCards {
  std::shared_ptr<pkcs::Card> iden;  // none when the card was not opened
  std::shared_ptr<pkcs::Card> sign;  // none when the signing slot was not opened

  // Closes the signing card, then the identification card (which owns the module).
  void Close();
};

// Opens the cards when mock mode is off and a card PIN is configured: the identification
// slot, then the signing slot with SIGN_PIN when it is set, else with the same PIN. Failures are logged as warnings and the
// agent goes on with what it has.
StartupCards OpenStartupCards(const config::Config& cfg);

// The OIB for the cloud signer: `configured` when set, else the first subject serialNumber
// "PNOHR-<oib>" of the identification certificate; empty when there is neither.
std::string CloudSignerOIB(const std::string& configured, const pkcs::Card* iden);

}  // namespace bridge
