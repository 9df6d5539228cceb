#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/json.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "signing/bundle_internal.h"
#include "signing/jcs.h"
#include "signing/jsondoc.h"

namespace signing {

namespace {

using Json = nlohmann::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string bnBytes(const BIGNUM* bn, int pad = 0) {
  int n = pad > 0 ? pad : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(n), '\0');
  if (pad > 0) BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), pad);
  else BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string bnParam(const EVP_PKEY* key, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) return "";
  std::string out = bnBytes(bn, pad);
  BN_free(bn);
  return out;
}

std::int64_t unixSeconds(const ASN1_TIME* t) {
  std::tm tm{};
  if (!ASN1_TIME_to_tm(t, &tm)) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

std::string serialDecimal(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* dec = bn ? BN_bn2dec(bn) : nullptr;
  std::string out = dec ? dec : "";
  OPENSSL_free(dec);
  BN_free(bn);
  return out;
}

std::string certDER(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
  OPENSSL_free(der);
  return out;
}

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The digest of headerPart + "." + base64url(payload), taking the payload as it is written:
// a payload of megabytes is neither held whole nor encoded whole, each piece is encoded
// into a small buffer and hashed while it is still in the cache.
class SigningInput final : public jsondoc::Sink {
 public:
  SigningInput(const EVP_MD* md, std::string_view headerPart) : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(ctx_, md, nullptr);
    EVP_DigestUpdate(ctx_, headerPart.data(), headerPart.size());
    EVP_DigestUpdate(ctx_, ".", 1);
    encoded_.reserve(kPiece / 3 * 4 + 4);
  }
  ~SigningInput() { EVP_MD_CTX_free(ctx_); }
  SigningInput(const SigningInput&) = delete;
  SigningInput& operator=(const SigningInput&) = delete;

  void Write(std::string_view data) override {
    for (size_t at = 0; at < data.size(); at += kPiece) {
      encoder_.Write(data.substr(at, kPiece));
      hash();
    }
  }

  std::string Digest() {
    encoder_.Finish();
    hash();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  static constexpr size_t kPiece = 3 * 16 * 1024;

  void hash() {
    EVP_DigestUpdate(ctx_, encoded_.data(), encoded_.size());
    encoded_.clear();
  }

  EVP_MD_CTX* ctx_;
  std::string encoded_;
  base::Base64Appender encoder_{encoded_, base::Base64Appender::Alphabet::URL};
};

// The standard base64 of every CERTIFICATE block of a PEM file; other blocks are passed over.
std::vector<std::string> chainFromPEM(const std::string& path) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (!bio) {
    ERR_clear_error();
    return out;
  }
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  while (PEM_read_bio(bio, &name, &header, &data, &len) == 1) {
    if (std::string_view(name) == "CERTIFICATE")
      out.push_back(base::Base64Std(std::string_view(reinterpret_cast<char*>(data), static_cast<size_t>(len))));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  BIO_free(bio);
  return out;
}

struct KeyChoice {
  std::string alg;
  const EVP_MD* md;
  pkcs::Hash hash;
  bool ec;
};

base::Result<Json> buildJWK(X509* cert, EVP_PKEY* pub, bool ec) {
  Json jwk = Json::object();
  if (ec) {
    char group[64] = "";
    EVP_PKEY_get_utf8_string_param(pub, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr);
    int nid = OBJ_sn2nid(group);
    jwk["crv"] = nid == NID_X9_62_prime256v1 ? "P-256" : nid == NID_secp521r1 ? "P-521" : "P-384";
    int size = (EVP_PKEY_get_bits(pub) + 7) / 8;
    jwk["kty"] = "EC";
    jwk["x"] = base::Base64URL(bnParam(pub, OSSL_PKEY_PARAM_EC_PUB_X, size));
    jwk["y"] = base::Base64URL(bnParam(pub, OSSL_PKEY_PARAM_EC_PUB_Y, size));
  } else {
    jwk["kty"] = "RSA";
    jwk["n"] = base::Base64URL(bnParam(pub, OSSL_PKEY_PARAM_RSA_N));
    jwk["e"] = base::Base64URL(bnParam(pub, OSSL_PKEY_PARAM_RSA_E));
  }
  jwk["exp"] = unixSeconds(X509_get0_notAfter(cert));
  jwk["nbf"] = unixSeconds(X509_get0_notBefore(cert));
  jwk["kid"] = serialDecimal(cert);
  jwk["use"] = "sig";
  std::string der = certDER(cert);
  Json x5c = Json::array({base::Base64Std(der)});
  if (std::string chain = env("X5C_CHAIN_PEM"); !chain.empty())
    for (auto& c : chainFromPEM(chain)) x5c.push_back(std::move(c));
  jwk["x5c"] = std::move(x5c);
  jwk["x5t#S256"] = base::Base64URL(digest(EVP_sha256(), der));
  return jwk;
}

// The JWS header of a signature by `cert`, base64url. It depends on the certificate alone
// (unless a chain file is named, which is read anew each time), so the last one made is
// kept: building it takes longer than signing a bundle of some kilobytes.
base::Result<std::string> protectedHeader(X509* cert, EVP_PKEY* pub, const KeyChoice& key) {
  static std::mutex mu;
  static std::string lastDER, lastHeader;
  std::string der = certDER(cert);
  const bool chain = !env("X5C_CHAIN_PEM").empty();
  if (!chain) {
    std::lock_guard lock(mu);
    if (!der.empty() && der == lastDER) return lastHeader;
  }
  auto jwk = buildJWK(cert, pub, key.ec);
  if (!jwk) return base::Fail(jwk.error());
  Json header = {{"alg", key.alg}, {"jwk", std::move(*jwk)}};
  std::string headerPart = base::Base64URL(base::json::Marshal(header));
  if (!chain) {
    std::lock_guard lock(mu);
    lastDER = std::move(der);
    lastHeader = headerPart;
  }
  return headerPart;
}

// The signer a Composition resource names: a professional attester's party, else an
// official one's, else its first author; "" when it names none.
std::string compositionSigner(const Json& res) {
  if (auto att = res.find("attester"); att != res.end() && att->is_array()) {
    for (const char* mode : {"professional", "official"}) {
      for (const auto& a : *att) {
        if (!a.is_object()) continue;
        auto m = a.find("mode");
        auto party = a.find("party");
        if (m == a.end() || *m != mode || party == a.end() || !party->is_object()) continue;
        auto ref = party->find("reference");
        if (ref != party->end() && ref->is_string() && !ref->get_ref<const std::string&>().empty())
          return ref->get<std::string>();
      }
    }
  }
  if (auto authors = res.find("author"); authors != res.end() && authors->is_array() && !authors->empty()) {
    const auto& first = authors->front();
    if (first.is_object()) {
      auto ref = first.find("reference");
      if (ref != first.end() && ref->is_string() && !ref->get_ref<const std::string&>().empty())
        return ref->get<std::string>();
    }
  }
  return "";
}

// findDocumentSignerReference over the signing reader's tree: the first Composition, in the
// entries' order, that names a signer. Only Compositions are read as generic trees, and the
// look ends there: a document of megabytes has tens of thousands of entries, and its
// Composition comes first.
std::string documentSignerReference(const jsondoc::Document& doc) {
  const jsondoc::Value* entries = doc.Get(doc.Root(), "entry");
  if (!entries || entries->kind != jsondoc::Value::Kind::Array) return "";
  for (std::uint32_t i = 0; i < entries->count; ++i) {
    const jsondoc::Value* res = doc.Get(doc.Element(*entries, i), "resource");
    const jsondoc::Value* type = res ? doc.Get(*res, "resourceType") : nullptr;
    if (!type || type->kind != jsondoc::Value::Kind::String || type->text != "Composition") continue;
    if (std::string ref = compositionSigner(doc.ToJSON(*res)); !ref.empty()) return ref;
  }
  return "";
}

}  // namespace

Json SignatureElement(std::string_view when, Json who) {
  return Json{{"data", ""},
              {"type", Json::array({{{"code", "1.2.840.10065.1.12.1.1"}, {"system", "urn:iso-astm:E1762-95:2013"}}})},
              {"when", when},
              {"who", std::move(who)}};
}

Json PractitionerSigner(std::string_view system, std::string_view value) {
  return Json{{"identifier", {{"system", system}, {"value", value}}}, {"type", "Practitioner"}};
}

base::Result<std::string> derToRawECDSA(std::string_view der, size_t n) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (!sig) return base::Fail(base::Error("asn1: structure error: not an ECDSA signature"));
  const BIGNUM *r = nullptr, *s = nullptr;
  ECDSA_SIG_get0(sig, &r, &s);
  if (!r || !s) {
    ECDSA_SIG_free(sig);
    return base::Fail(base::Error("DER signature bez r/s"));
  }
  std::string rb = bnBytes(r), sb = bnBytes(s);
  ECDSA_SIG_free(sig);
  if (rb.size() > n || sb.size() > n) return base::Fail(base::Errorf("komponenta > {} bytes", n));
  std::string out(2 * n, '\0');
  out.replace(n - rb.size(), rb.size(), rb);
  out.replace(2 * n - sb.size(), sb.size(), sb);
  return out;
}

std::string findDocumentSignerReference(const Json& bundle) {
  auto entries = bundle.find("entry");
  if (entries == bundle.end() || !entries->is_array()) return "";
  for (const auto& entry : *entries) {
    if (!entry.is_object()) continue;
    auto res = entry.find("resource");
    if (res == entry.end() || !res->is_object()) continue;
    auto type = res->find("resourceType");
    if (type == res->end() || *type != "Composition") continue;
    if (std::string ref = compositionSigner(*res); !ref.empty()) return ref;
  }
  return "";
}

namespace detail {

namespace {

// A bundle read to sign, and its signature element in the generic form: the signed bundle
// is the bundle written with that element as its "signature".
struct Signed {
  jsondoc::Document doc;
  std::string element;
  jsondoc::RootOverride member() const { return {"signature", "", element}; }
  std::string written() const {
    std::string out;
    out.reserve(doc.Root().text.size() + element.size() + 64);
    const auto m = member();
    doc.WriteMarshal(out, &m);
    return out;
  }
};

// The key a bundle is signed with: the certificate it is named by in the JWS, the signature
// of a digest, the key's own kind when the caller knows it (the JWS's "alg" follows the key
// that signs, not the certificate), and whether the signature is checked against the
// certificate before the bundle is handed back.
struct KeyUse {
  X509* cert;
  const SignFunc& sign;
  int kind = EVP_PKEY_NONE;  // EVP_PKEY_EC or EVP_PKEY_RSA; NONE: the certificate's
  bool verify = false;
};

// Whether `rawSig` (r||s for EC) is a signature of `digest` by the certificate's key.
bool verifiesWithCert(X509* cert, const KeyChoice& key, const std::string& digestBytes, const std::string& rawSig) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  std::string der = rawSig;
  if (key.ec) {
    auto converted = pkcs::RawToDERECDSA(rawSig);
    if (!converted) return false;
    der = std::move(*converted);
  }
  EVP_PKEY_CTX* ctx = pub ? EVP_PKEY_CTX_new(pub, nullptr) : nullptr;
  bool ok = ctx && EVP_PKEY_verify_init(ctx) == 1 &&
            (key.ec || (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
                        EVP_PKEY_CTX_set_signature_md(ctx, key.md) == 1)) &&
            EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                            reinterpret_cast<const unsigned char*>(digestBytes.data()), digestBytes.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

base::Result<Signed> signElement(const KeyUse& use, std::string_view bundleJSON, std::string_view signerValue,
                                 std::chrono::system_clock::time_point now) {
  X509* cert = use.cert;
  auto doc = jsondoc::Document::Parse(bundleJSON, kBundleWholeTo);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "unmarshal bundle"));
  const jsondoc::Value& root = doc->Root();
  if (root.kind != jsondoc::Value::Kind::Object)
    return base::Fail(base::Errorf("unmarshal bundle: json: cannot unmarshal {} into a bundle object",
                                   base::json::TypeName(doc->ToJSON(root))));

  std::string idSystem = env("SIGNER_ID_SYSTEM");
  std::string system(idSystem == "MBO" ? kSystemMBO : idSystem == "OIB" ? kSystemOIB : kSystemHZJZ);
  std::string value(signerValue);
  if (env("SIGNER_ID_FROM_CERT") == "1") {
    for (const auto& sn : pkcs::SubjectSerialNumbers(cert)) {
      if (!sn.starts_with("PNOHR-")) continue;
      value = sn.substr(6);
      system = kSystemOIB;
    }
  }

  std::string when = base::timefmt::ZagrebMillis(now);
  Json who;
  const jsondoc::Value* type = doc->Get(root, "type");
  if (type && type->kind == jsondoc::Value::Kind::String && type->text == "document") {
    std::string ref = documentSignerReference(*doc);
    if (ref.empty()) return base::Fail(base::Error("hr-document Bundle nema attester.party.reference za signature.who"));
    who = {{"reference", ref}};
  } else {
    who = PractitionerSigner(system, value);
  }
  Json element = SignatureElement(when, std::move(who));

  // The payload is the whole bundle with the new element, its data empty.
  std::string elementText = base::json::Marshal(element), elementJCS;
  auto elementDoc = jsondoc::Document::Parse(elementText);
  if (!elementDoc) return base::Fail(base::Wrap(elementDoc.error(), "jcs transform"));
  elementDoc->WriteJCS(elementJCS);
  jsondoc::RootOverride withElement{"signature", elementJCS, ""};
  // The payload is held whole only when it is dumped or carried in the JWS; otherwise it is
  // hashed as it is written (below).
  const std::string dump = env("DUMP_CANONICAL");
  const bool attached = env("JWS_ATTACHED") == "1";
  std::string payload;
  if (!dump.empty() || attached) {
    payload.reserve(bundleJSON.size() + 1024);
    doc->WriteJCS(payload, &withElement);
  }
  if (!dump.empty()) {
    int fd = open(dump.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] auto w = write(fd, payload.data(), payload.size());
      close(fd);
    }
  }

  EVP_PKEY* pub = X509_get0_pubkey(cert);
  KeyChoice key;
  int keyId = use.kind != EVP_PKEY_NONE ? use.kind : pub ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
  if (keyId == EVP_PKEY_EC) key = {"ES384", EVP_sha384(), pkcs::Hash::SHA384, true};
  else if (keyId == EVP_PKEY_RSA) key = {"RS256", EVP_sha256(), pkcs::Hash::SHA256, false};
  else
    return base::Fail(base::Errorf("nepodržani tip ključa: {}",
                                   pub && EVP_PKEY_get0_type_name(pub) ? EVP_PKEY_get0_type_name(pub) : "none"));

  auto headerPart = protectedHeader(cert, pub, key);
  if (!headerPart) return base::Fail(headerPart.error());

  SigningInput input(key.md, *headerPart);
  if (!dump.empty() || attached) input.Write(payload);
  else doc->WriteJCS(input, &withElement);
  const std::string signingDigest = input.Digest();
  auto sig = use.sign(signingDigest, key.hash);
  if (!sig) return base::Fail(base::Wrap(sig.error(), "pkcs11 sign"));
  std::string rawSig = std::move(*sig);
  if (key.ec && rawSig.size() != 96) {
    auto raw = derToRawECDSA(rawSig, 48);
    if (!raw)
      return base::Fail(base::Wrapf(raw.error(), "ECDSA sig format nije ni raw (96B) ni DER (got {} bytes): {}",
                                    rawSig.size(), raw.error().Text()));
    rawSig = std::move(*raw);
  }
  // A key and a certificate that do not belong together make a JWS nobody can verify: it
  // never leaves.
  if (use.verify && !verifiesWithCert(cert, key, signingDigest, rawSig))
    return base::Fail(base::Error(
        "JWS potpis se ne može provjeriti certifikatom iz x5c — ključ i certifikat kartice nisu par"));

  std::string jws = *headerPart + ".";
  if (attached) base::AppendBase64URL(jws, payload);
  jws += ".";
  base::AppendBase64URL(jws, rawSig);
  element["data"] = base::Base64Std(jws);
  return Signed{std::move(*doc), base::json::Marshal(element)};
}

base::Result<std::string> signBundle(const KeyUse& use, std::string_view bundleJSON, std::string_view signerValue,
                                     std::chrono::system_clock::time_point now) {
  auto s = signElement(use, bundleJSON, signerValue, now);
  if (!s) return base::Fail(s.error());
  return s->written();
}

base::Result<std::string> signOwnedBundle(const KeyUse& use, std::string bundleJSON, std::string_view signerValue,
                                          std::chrono::system_clock::time_point now) {
  auto s = signElement(use, bundleJSON, signerValue, now);
  if (!s) return base::Fail(s.error());
  if (s->doc.SpliceMarshal(bundleJSON, s->member())) return bundleJSON;  // moved: a returned parameter is an rvalue
  return s->written();
}

base::Result<> signBundleTo(const KeyUse& use, std::string_view bundleJSON, std::string_view signerValue,
                            std::chrono::system_clock::time_point now, const PieceFunc& write) {
  auto s = signElement(use, bundleJSON, signerValue, now);
  if (!s) return base::Fail(s.error());
  struct Pieces final : jsondoc::Sink {
    const PieceFunc& write;
    explicit Pieces(const PieceFunc& w) : write(w) {}
    void Write(std::string_view piece) override { write(piece); }
  } out(write);
  const auto member = s->member();
  s->doc.WriteMarshal(out, &member);
  return {};
}

}  // namespace

base::Result<std::string> SignBundleWith(X509* cert, const SignFunc& sign, std::string_view bundleJSON,
                                         std::string_view signerValue, std::chrono::system_clock::time_point now) {
  return signBundle({cert, sign}, bundleJSON, signerValue, now);
}

base::Result<std::string> SignOwnedBundleWith(X509* cert, const SignFunc& sign, std::string bundleJSON,
                                              std::string_view signerValue, std::chrono::system_clock::time_point now) {
  return signOwnedBundle({cert, sign}, std::move(bundleJSON), signerValue, now);
}

base::Result<> SignBundleToWith(X509* cert, const SignFunc& sign, std::string_view bundleJSON,
                                std::string_view signerValue, std::chrono::system_clock::time_point now,
                                const PieceFunc& write) {
  return signBundleTo({cert, sign}, bundleJSON, signerValue, now, write);
}

}  // namespace detail

namespace {

// `f` given the card's key: its certificate, its signature of a digest, its kind, and the
// check of every signature against the certificate. The card's wait is bounded by the
// calling job (pkcs::WaitScope); a job already ended signs nothing.
template <typename F>
auto withCard(pkcs::Card& card, F f) -> decltype(f(std::declval<const detail::KeyUse&>(), std::chrono::system_clock::now())) {
  if (auto err = pkcs::WaitContext().Err()) return base::Fail(base::Wrap(*err, "potpis karticom nije napravljen"));
  auto signer = card.NewSigner();
  detail::SignFunc sign = [&](std::string_view d, pkcs::Hash h) { return signer.Sign(d, h); };
  const int kind = card.KeyType() == pkcs::kKeyEC ? EVP_PKEY_EC : card.KeyType() == pkcs::kKeyRSA ? EVP_PKEY_RSA : EVP_PKEY_NONE;
  return f(detail::KeyUse{card.IdentificationCert(), sign, kind, true}, std::chrono::system_clock::now());
}

}  // namespace

base::Result<std::string> SignBundle(pkcs::Card& card, std::string_view bundleJSON, std::string_view signerValue) {
  return withCard(card, [&](const detail::KeyUse& key, auto now) {
    return detail::signBundle(key, bundleJSON, signerValue, now);
  });
}

base::Result<std::string> SignOwnedBundle(pkcs::Card& card, std::string bundleJSON, std::string_view signerValue) {
  return withCard(card, [&](const detail::KeyUse& key, auto now) {
    return detail::signOwnedBundle(key, std::move(bundleJSON), signerValue, now);
  });
}

base::Result<> SignBundleTo(pkcs::Card& card, std::string_view bundleJSON, std::string_view signerValue,
                            const PieceFunc& write) {
  return withCard(card, [&](const detail::KeyUse& key, auto now) {
    return detail::signBundleTo(key, bundleJSON, signerValue, now, write);
  });
}

}  // namespace signing
