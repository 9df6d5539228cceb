// The FHIR Bundle signature: a "signature" element whose data is a JWS, made with the
// card's key, over the RFC 8785 canonical form of the whole bundle.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "pkcs/pkcs.h"
#include "signing/systems.h"

namespace signing {

// Adds a signature element to `bundleJSON` (replacing any it had) and signs the bundle with
// the card's key: ES384 for an EC certificate, RS256 for RSA. `signerValue` is the
// practitioner's identifier (the HZJZ number unless SIGNER_ID_SYSTEM says otherwise).
// Environment switches, read at every call: SIGNER_ID_SYSTEM, SIGNER_ID_FROM_CERT,
// DUMP_CANONICAL, X5C_CHAIN_PEM, JWS_ATTACHED.
base::Result<std::string> SignBundle(pkcs::Card& card, std::string_view bundleJSON, std::string_view signerValue);
// The same for a bundle the caller hands over: a bundle in the generic form is given its
// signature in its own text, not copied (a provide bundle is tens of megabytes).
base::Result<std::string> SignOwnedBundle(pkcs::Card& card, std::string bundleJSON, std::string_view signerValue);
// Takes the signed bundle a piece at a time.
using PieceFunc = std::function<void(std::string_view piece)>;
// The same, the signed bundle handed to `write` in pieces as it is written, once the
// signature is made (nothing is written on a failure).
base::Result<> SignBundleTo(pkcs::Card& card, std::string_view bundleJSON, std::string_view signerValue,
                            const PieceFunc& write);

// The bundle's signature element with empty data, its members in written order: the data,
// the type of an author's signature, the signing time ("when") and the signer ("who"). The
// card signature and the cloud signer's placeholder are both this element.
nlohmann::json SignatureElement(std::string_view when, nlohmann::json who);
// The "who" of a practitioner named by an identifier.
nlohmann::json PractitionerSigner(std::string_view system, std::string_view value);

// r||s of 2n bytes from a DER ECDSA signature (SEQUENCE { INTEGER r, INTEGER s }).
base::Result<std::string> derToRawECDSA(std::string_view der, size_t n);

// The reference of a document bundle's signer: the first Composition's attester of mode
// "professional", else "official", else its first author; empty when there is none.
std::string findDocumentSignerReference(const nlohmann::json& bundle);

}  // namespace signing
