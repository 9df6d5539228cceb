// The practitioner's smart card through the vendor's PKCS#11 module: one logged-in
// session per token (identification and signing), its certificate and private key,
// and a signer over that key for TLS client authentication and bundle signatures.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/context.h"
#include "base/error.h"

namespace pkcs {

// Key types as the module reports them (CKA_KEY_TYPE).
inline constexpr unsigned kKeyRSA = 0;  // CKK_RSA
inline constexpr unsigned kKeyEC = 3;   // CKK_EC

struct CardInfo {
  std::string Manufacturer;
  std::string Model;
  std::string SerialNumber;
  std::string Label;
};

// The hash function with which a caller made the digest it asks the signer to sign.
enum class Hash { SHA1 = 3, SHA224 = 4, SHA256 = 5, SHA384 = 6, SHA512 = 7 };
// "SHA-256", ...; "unknown hash value N" for a value without a name.
std::string HashName(Hash h);

class Module;
class Card;
class Signer;
class Lane;
struct Session;

// The context that bounds this thread's waits for a card while the scope lives: a job sets
// its own, so that every signature it causes ends with it, a TLS handshake's included
// (OpenSSL calls the card from inside the handshake with no way to pass one). Without a
// scope, waits are bounded by the card's close alone.
class WaitScope {
 public:
  explicit WaitScope(const base::Context& ctx);
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

 private:
  const base::Context* previous_;
};
// This thread's WaitScope context; Background without one.
const base::Context& WaitContext();

// Whether a card call was abandoned by a close in this process: its thread is still inside
// the module, so the process must end without running the module's static destructors.
bool CallAbandoned();

// Opens the identification token (first token whose label contains "Iden") of the
// module at `modulePath`, logged in with `pin`. This card loads and owns the module.
base::Result<std::shared_ptr<Card>> Open(const std::string& modulePath, const std::string& pin);
// Opens the first token whose label contains `label` (case-sensitive).
base::Result<std::shared_ptr<Card>> OpenSlot(const std::string& modulePath, const std::string& pin,
                                             std::string_view label);

// One logged-in session on one token. Shared by every task of the agent. Its signing
// operations run one at a time on the card's own thread, which owns the session: a
// caller waits for its result under its context (the WaitScope) and gives up at its
// deadline or cancellation; an operation whose caller gave up before it started is never
// made. A card call cannot be interrupted, only abandoned.
class Card : public std::enable_shared_from_this<Card> {
 public:
  ~Card();
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  // A further card on this card's module for the signing token (label "Sign"). An empty
  // PIN falls back to SIGN_PIN from the environment, then to this card's PIN.
  base::Result<std::shared_ptr<Card>> OpenSignWithPIN(const std::string& pin);
  base::Result<std::shared_ptr<Card>> OpenAdditionalSlot(std::string_view label, const std::string& pin);

  // C_GetTokenInfo of the card's slot, trailing blanks removed.
  base::Result<CardInfo> Info() const;
  // The card-test signature: SHA-256 of `data` signed bare (no DigestInfo); for EC the raw r||s.
  base::Result<std::string> Sign(std::string_view data);

  // The token's first certificate (owned by the card, valid while it lives).
  X509* IdentificationCert() const { return idenCert_.get(); }
  unsigned KeyType() const { return keyType_; }
  Signer NewSigner();

  // Logs out and closes the session; the card that loaded the module also finalizes it
  // (close every card that shares it first). A second call does nothing. When the card's
  // thread does not come back from a call within a short grace, it is abandoned: the
  // session and the module are left to the process's exit rather than waited for.
  void Close();


 private:
  friend class Signer;
  Card() = default;
  friend base::Result<std::shared_ptr<Card>> OpenSlot(const std::string&, const std::string&, std::string_view);
  base::Result<> loadIdentification();
  struct SignSteps {
    unsigned long mechanism;  // CKM_RSA_PKCS or CKM_ECDSA
    bool loginFirst;          // C_Login as CKU_USER before C_SignInit, result ignored
    bool contextLogin;        // C_Login as CKU_CONTEXT_SPECIFIC after C_SignInit, result ignored
    bool prefixSignErr;       // "Sign: %w" around a failing C_Sign
  };
  // One signing operation on the session, made on the card's thread.
  base::Result<std::string> signOnCard(const SignSteps& steps, std::string_view data);
  // Hands the opened session to the card's own thread.
  void startLane();

  std::shared_ptr<Module> ctx_;  // absent once closed
  std::shared_ptr<Session> session_;
  std::shared_ptr<Lane> lane_;
  unsigned long slot_ = 0;
  std::string pin_;
  std::unique_ptr<X509, decltype(&X509_free)> idenCert_{nullptr, X509_free};
  unsigned long idenKey_ = 0;
  unsigned keyType_ = kKeyRSA;
  // Guards ctx_, session_ and lane_ (never held across a card call).
  mutable std::mutex mu_;
};

// Signs digests with a card's private key.
class Signer {
 public:
  explicit Signer(std::shared_ptr<Card> card) : card_(std::move(card)) {}

  // The public key of the card's certificate (owned by the certificate).
  EVP_PKEY* Public() const;
  // RSA: PKCS#1 v1.5 over the DigestInfo of `hash` (SHA-256/384/512 only).
  // EC: ECDSA over the digest as given, returned in DER (SEQUENCE { r, s }).
  base::Result<std::string> Sign(std::string_view digest, Hash hash) const;

  // A private key for OpenSSL whose signing operation calls the card (caller frees it).
  base::Result<EVP_PKEY*> PrivateKey() const;
  X509* Certificate() const { return card_->IdentificationCert(); }

  const std::shared_ptr<Card>& card() const { return card_; }

 private:
  base::Result<std::string> signRSA(std::string_view digest, Hash hash) const;
  base::Result<std::string> signECDSA(std::string_view digest) const;
  std::shared_ptr<Card> card_;
};

// Installs the card's certificate and key as the TLS client identity of `ctx`. For an
// RSA card the handshake is held to what the signer offers: PKCS#1 v1.5 signature
// schemes, hence TLS 1.2 at most. EC cards work on TLS 1.2 and 1.3.
base::Result<> ConfigureTLS(SSL_CTX* ctx, const Signer& signer);

// The DER of an ECDSA signature (SEQUENCE { INTEGER r, INTEGER s }) from r||s of even length.
base::Result<std::string> RawToDERECDSA(std::string_view raw);

// The text values of the subject's serialNumber (2.5.4.5) attributes, in order.
std::vector<std::string> SubjectSerialNumbers(X509* cert);
// The OIB that the certificate's subject carries: the first serialNumber of the form
// "PNOHR-<oib>", without the prefix; empty when there is none.
std::string OIBFromCert(X509* cert);
// The subject's common name (the last CN attribute, the most specific).
std::string CommonName(X509* cert);

}  // namespace pkcs
