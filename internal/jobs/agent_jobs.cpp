// The agent's own jobs that look at the card: the card part of the status answer and the
// card test (read the token and the certificate, sign a test text).
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <ctime>

#include "base/timefmt.h"
#include "jobs/handler.h"
#include "pkcs/pkcs.h"

namespace jobs {

using base::json::Value;

namespace {

// A distinguished name in the string form of RFC 4514: most specific attribute first,
// comma-separated, non-ASCII letters kept as UTF-8.
std::string dnString(const X509_NAME* name) {
  // The name is printed into a memory BIO. The RFC 2253 flags with ASN1_STRFLGS_ESC_MSB removed
  // leave bytes above 0x7F unescaped. ASN1_STRFLGS_UTF8_CONVERT turns every string type into
  // UTF-8, so "Anić" stays readable instead of turning into escapes. A BIO that cannot be made
  // gives an empty name.
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return "";
  unsigned long flags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) | ASN1_STRFLGS_UTF8_CONVERT;
  X509_NAME_print_ex(bio, name, 0, flags);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied out before BIO_free. A length of
  // zero or less gives an empty string.
  std::string out(data, static_cast<size_t>(n > 0 ? n : 0));
  BIO_free(bio);
  return out;
}

// Serials can be longer than any machine integer, so they go through a BIGNUM: serial 0x1F prints
// as "31". A failed conversion gives an empty string, and freeing the null pointers that leaves
// does nothing.
std::string serialDecimal(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  char* dec = bn ? BN_bn2dec(bn) : nullptr;
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

// "2006-01-02T15:04:05Z".
std::string utcTime(const ASN1_TIME* t) {
  struct tm tm {};
  // A missing time, or one ASN1_TIME_to_tm cannot read, gives an empty string. The tm it fills
  // holds UTC, hence the literal Z in the format.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string publicKeyAlg(X509* cert) {
  // The key is borrowed from the certificate and not freed. A certificate without a key takes the
  // default branch.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  switch (key ? EVP_PKEY_get_base_id(key) : 0) {
    case EVP_PKEY_RSA: return "RSA";
    case EVP_PKEY_DSA: return "DSA";
    case EVP_PKEY_EC: return "ECDSA";
    case EVP_PKEY_ED25519: return "Ed25519";
    default: return "0";
  }
}

// Names the card's signing key type for the test report. Key types other than RSA and EC are
// reported as "unknown".
std::string keyTypeName(unsigned keyType) {
  if (keyType == pkcs::kKeyRSA) return "RSA";
  if (keyType == pkcs::kKeyEC) return "EC (Elliptic Curve)";
  return "unknown";
}

}  // namespace

void Handler::cardStatus(Value& out) const {
  // Without a card, the answer gets no card fields at all.
  if (!Card) return;
  auto info = Card->Info();
  if (!info) {
    // When the token cannot be read, only the error goes out: none of label, serial or common name
    // is written.
    out["card_error"] = info.error().Text();
    return;
  }
  out["card"] = "present";
  out["card_label"] = info->Label;
  out["card_serial"] = info->SerialNumber;
  // The common name is added only when an identification certificate is loaded.
  if (X509* cert = Card->IdentificationCert()) out["card_cn"] = pkcs::CommonName(cert);
}

Result Handler::cardTest(const base::Context&) const {
  // The checks run in this order: card, token info, certificate, then signing. The first failure
  // ends the job with its own message.
  if (!Card) return base::Fail(base::Error("kartica nije inicijalizirana — provjerite je li ubačena i konfiguriran PIN"));
  auto info = Card->Info();
  if (!info) return base::Fail(base::Wrap(info.error(), "Info"));
  X509* cert = Card->IdentificationCert();
  if (!cert) return base::Fail(base::Error("Identification cert nije učitan"));
  // The text carries the local date and time, so each run signs a different text.
  const std::string data =
      "Tamsilo Hub Bridge card test " + base::timefmt::LocalDateTime(std::chrono::system_clock::now());
  auto sig = Card->Sign(data);
  if (!sig) return base::Fail(base::Wrap(sig.error(), "test sign failed"));

  // signature_len is the signature's size in bytes: 256 for a 2048-bit RSA key, and 96 for a P-384
  // EC key.
  Value out = {
      {"card_info",
       {{"manufacturer", info->Manufacturer}, {"model", info->Model}, {"serial", info->SerialNumber}, {"label", info->Label}}},
      {"certificate",
       {{"common_name", pkcs::CommonName(cert)},
        {"subject", dnString(X509_get_subject_name(cert))},
        {"serial", serialDecimal(X509_get0_serialNumber(cert))},
        {"issuer", dnString(X509_get_issuer_name(cert))},
        {"not_before", utcTime(X509_get0_notBefore(cert))},
        {"not_after", utcTime(X509_get0_notAfter(cert))},
        {"public_key_alg", publicKeyAlg(cert)}}},
      {"sign_test",
       {{"key_type", keyTypeName(Card->KeyType())},
        {"data_signed", data},
        {"signature_len", sig->size()},
        {"success", true}}},
  };
  return JobResult(base::json::Marshal(out));
}

}  // namespace jobs
