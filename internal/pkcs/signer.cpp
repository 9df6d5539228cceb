/*
 * Turns a digest into a signature made on the card and shaped the way OpenSSL expects.
 * Signer::Sign picks a path by the card's key type. The RSA path puts the 19-byte DigestInfo
 * prefix for SHA-256, SHA-384 or SHA-512 in front of the digest and has the card apply
 * CKM_RSA_PKCS, which pads without hashing. The EC path has the card apply CKM_ECDSA, whose raw
 * r‖s output RawToDERECDSA re-encodes as DER. HashName supplies the readable hash names used in
 * error text.
 */
#include <openssl/bn.h>
#include <openssl/ec.h>

#include "pkcs/module.h"
#include "pkcs/pkcs.h"

namespace pkcs {

namespace {

// DigestInfo prefixes of RFC 8017 (section 9.2, note 1); the digest follows them.
constexpr unsigned char kDigestInfoSHA256[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr unsigned char kDigestInfoSHA384[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr unsigned char kDigestInfoSHA512[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                               0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Views the whole array, N bytes, including any zero bytes. A C-string conversion would stop at
// the first zero, so kDigestInfoSHA256 gives 19 chars here.
template <size_t N>
std::string_view bytes(const unsigned char (&a)[N]) {
  return std::string_view(reinterpret_cast<const char*>(a), N);
}

}  // namespace

std::string HashName(Hash h) {
  switch (h) {
    case Hash::SHA1: return "SHA-1";
    case Hash::SHA224: return "SHA-224";
    case Hash::SHA256: return "SHA-256";
    case Hash::SHA384: return "SHA-384";
    case Hash::SHA512: return "SHA-512";
  }
  // Reached only for values outside the enum. The test shows a cast of 42 giving "unknown hash
  // value 42".
  return fmt::format("unknown hash value {}", static_cast<int>(h));
}

EVP_PKEY* Signer::Public() const { return X509_get0_pubkey(card_->IdentificationCert()); }

base::Result<std::string> Signer::Sign(std::string_view digest, Hash hash) const {
  switch (card_->KeyType()) {
    case kKeyRSA: return signRSA(digest, hash);
    // ECDSA signs the digest as given, so `hash` plays no part on this path.
    case kKeyEC: return signECDSA(digest);
    default: return base::Fail(base::Errorf("unsupported key type {}", card_->KeyType()));
  }
}

base::Result<std::string> Signer::signRSA(std::string_view digest, Hash hash) const {
  std::string data;
  switch (hash) {
    case Hash::SHA256: data = bytes(kDigestInfoSHA256); break;
    case Hash::SHA384: data = bytes(kDigestInfoSHA384); break;
    case Hash::SHA512: data = bytes(kDigestInfoSHA512); break;
    // SHA-1 and SHA-224 land here before the card is touched.
    default: return base::Fail(base::Errorf("unsupported RSA hash {}", HashName(hash)));
  }
  // The digest is appended as given. For SHA-256 the block is 19 + 32 = 51 bytes.
  data.append(digest);
  return card_->signOnCard({CKM_RSA_PKCS, false, false, false}, data);
}

base::Result<std::string> Signer::signECDSA(std::string_view digest) const {
  auto raw = card_->signOnCard({CKM_ECDSA, true, true, true}, digest);
  // A card failure passes through with its own error.
  if (!raw) return raw;
  if (raw->size() % 2 != 0) return base::Fail(base::Error("raw ECDSA signature invalid length"));
  return RawToDERECDSA(*raw);
}

base::Result<std::string> RawToDERECDSA(std::string_view raw) {
  if (raw.empty() || raw.size() % 2 != 0) return base::Fail(base::Error("raw ECDSA signature invalid length"));
  size_t n = raw.size() / 2;
  auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // r is the first half and s the second, each big-endian. A P-384 raw signature of 96 bytes gives
  // n = 48.
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(n), nullptr);
  BIGNUM* s = BN_bin2bn(p + n, static_cast<int>(n), nullptr);
  // On success ECDSA_SIG_set0 takes ownership of r and s. Only on failure are all three freed
  // here.
  if (!sig || !r || !s || !ECDSA_SIG_set0(sig, r, s)) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return base::Fail(base::Error("ECDSA signature encoding failed"));
  }
  unsigned char* der = nullptr;
  // With der null, i2d allocates the buffer, which OPENSSL_free releases once it has been copied
  // out.
  int len = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (len <= 0) return base::Fail(base::Error("ECDSA signature encoding failed"));
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

}  // namespace pkcs
