// What the remote signing service returns for a FHIR bundle is checked before it is
// posted: the service may answer with anything (text, another transaction's bundle, the
// bundle unsigned), and what it returns goes to CEZIH byte for byte.
#pragma once

#include <string_view>

#include "base/error.h"

namespace extsigner {

// "neispravan cloud potpis": the identity of every refusal of CheckSignedBundle.
const base::Error& ErrNeispravanPotpis();

// Accepts `returned` when it is a JSON object equal, in its RFC 8785 form, to `sent` (the
// bundle submitted for signing) apart from the member "signature", and that member is an
// object whose "data" is a non-empty text. The signature's own form is the service's and
// is not looked at further.
base::Result<> CheckSignedBundle(std::string_view sent, std::string_view returned);

}  // namespace extsigner
