/*
 * Defines the out-of-line virtual destructors of both signing interfaces.
 */
#include "cezih/signer.h"

namespace cezih {

BundleSigner::~BundleSigner() = default;
PotpisnikSKontekstom::~PotpisnikSKontekstom() = default;

}  // namespace cezih
