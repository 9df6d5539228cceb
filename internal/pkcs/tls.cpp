// The card's key inside OpenSSL: an EVP_PKEY over a custom RSA_METHOD / EC_KEY_METHOD
// whose signing callback calls the card. These are the deprecated low-level APIs, the
// only way OpenSSL 3.0 lets a legacy key delegate its private operation.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <exception>
#include <optional>

#include "pkcs/pkcs.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace pkcs {

namespace {

void freeSigner(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<Signer*>(ptr); }

int rsaIndex() {
  static const int idx = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSigner);
  return idx;
}

int ecIndex() {
  static const int idx = EC_KEY_get_ex_new_index(0, nullptr, nullptr, nullptr, freeSigner);
  return idx;
}

void raise(const base::Error& err) { ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "card: %s", err.Text().c_str()); }

std::optional<Hash> hashFromNID(int nid) {
  switch (nid) {
    case NID_sha1: return Hash::SHA1;
    case NID_sha224: return Hash::SHA224;
    case NID_sha256: return Hash::SHA256;
    case NID_sha384: return Hash::SHA384;
    case NID_sha512: return Hash::SHA512;
    default: return std::nullopt;
  }
}

// Runs a callback's body for OpenSSL: whatever it throws is reported as OpenSSL's error and
// `failed` is returned, since no exception may cross OpenSSL's frames.
template <typename R, typename F>
R guarded(R failed, F body) {
  try {
    return body();
  } catch (const std::exception& e) {
    ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "card: %s", e.what());
  } catch (...) {
    ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "card: unknown failure");
  }
  return failed;
}

// A card signature handed to OpenSSL: 1 when it fits the room OpenSSL gave, 0 with the card's
// error raised when there is none.
int signatureOut(const base::Result<std::string>& sig, size_t room, unsigned char* out, unsigned int* len) {
  if (!sig) {
    raise(sig.error());
    return 0;
  }
  if (sig->size() > room) return 0;
  std::copy(sig->begin(), sig->end(), out);
  *len = static_cast<unsigned int>(sig->size());
  return 1;
}

// OpenSSL hands RSA_sign's digest and hash here; the card adds the DigestInfo (PKCS#1 v1.5).
// The card's wait is bounded by this thread's WaitScope (the job whose request shakes hands).
int rsaSignCard(int type, const unsigned char* m, unsigned int mLen, unsigned char* sigret, unsigned int* siglen,
                const RSA* rsa) {
  auto* signer = static_cast<Signer*>(RSA_get_ex_data(rsa, rsaIndex()));
  auto hash = hashFromNID(type);
  if (!signer || !hash) {
    raise(base::Errorf("unsupported RSA hash (nid {})", type));
    return 0;
  }
  return signatureOut(signer->Sign(std::string_view(reinterpret_cast<const char*>(m), mLen), *hash),
                      static_cast<size_t>(RSA_size(rsa)), sigret, siglen);
}

int rsaSign(int type, const unsigned char* m, unsigned int mLen, unsigned char* sigret, unsigned int* siglen,
            const RSA* rsa) {
  return guarded(0, [&] { return rsaSignCard(type, m, mLen, sigret, siglen, rsa); });
}

// A raw private operation (RSA-PSS asks for one) is not what the card signer offers.
int rsaPrivEnc(int, const unsigned char*, unsigned char*, RSA*, int) {
  return guarded(-1, [] {
    raise(base::Error("raw RSA private operation not offered (PKCS#1 v1.5 only)"));
    return -1;
  });
}

const RSA_METHOD* rsaMethod() {
  static RSA_METHOD* meth = [] {
    RSA_METHOD* m = RSA_meth_dup(RSA_get_default_method());
    RSA_meth_set1_name(m, "bridge card RSA");
    RSA_meth_set_sign(m, rsaSign);
    RSA_meth_set_priv_enc(m, rsaPrivEnc);
    return m;
  }();
  return meth;
}

base::Result<std::string> ecdsaOnCard(const unsigned char* dgst, int dlen, EC_KEY* key) {
  auto* signer = static_cast<Signer*>(EC_KEY_get_ex_data(key, ecIndex()));
  if (!signer) return base::Fail(base::Error("no card signer"));
  // The hash option is not consulted for ECDSA.
  return signer->Sign(std::string_view(reinterpret_cast<const char*>(dgst), static_cast<size_t>(dlen)), Hash::SHA256);
}

int ecSign(int, const unsigned char* dgst, int dlen, unsigned char* sig, unsigned int* siglen, const BIGNUM*,
           const BIGNUM*, EC_KEY* key) {
  return guarded(0, [&] {
    return signatureOut(ecdsaOnCard(dgst, dlen, key), static_cast<size_t>(ECDSA_size(key)), sig, siglen);
  });
}

ECDSA_SIG* ecSignSig(const unsigned char* dgst, int dlen, const BIGNUM*, const BIGNUM*, EC_KEY* key) {
  return guarded(static_cast<ECDSA_SIG*>(nullptr), [&]() -> ECDSA_SIG* {
    auto der = ecdsaOnCard(dgst, dlen, key);
    if (!der) {
      raise(der.error());
      return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der->data());
    return d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der->size()));
  });
}

const EC_KEY_METHOD* ecMethod() {
  static EC_KEY_METHOD* meth = [] {
    EC_KEY_METHOD* m = EC_KEY_METHOD_new(EC_KEY_get_default_method());
    int (*setup)(EC_KEY*, BN_CTX*, BIGNUM**, BIGNUM**) = nullptr;
    EC_KEY_METHOD_get_sign(m, nullptr, &setup, nullptr);
    EC_KEY_METHOD_set_sign(m, ecSign, setup, ecSignSig);
    return m;
  }();
  return meth;
}

base::Error opensslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return base::Errorf("{}: {}", what, buf);
}

}  // namespace

base::Result<EVP_PKEY*> Signer::PrivateKey() const {
  EVP_PKEY* pub = Public();
  if (!pub) return base::Fail(base::Error("card key: certificate has no public key"));
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (!pkey) return base::Fail(opensslError("card key"));

  if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA) {
    BIGNUM *n = nullptr, *e = nullptr;
    RSA* rsa = RSA_new();
    if (!rsa || !EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_N, &n) ||
        !EVP_PKEY_get_bn_param(pub, OSSL_PKEY_PARAM_RSA_E, &e) || !RSA_set0_key(rsa, n, e, nullptr)) {
      BN_free(n);
      BN_free(e);
      RSA_free(rsa);
      EVP_PKEY_free(pkey);
      return base::Fail(opensslError("card key"));
    }
    RSA_set_method(rsa, rsaMethod());
    RSA_set_ex_data(rsa, rsaIndex(), new Signer(*this));
    EVP_PKEY_assign_RSA(pkey, rsa);
    return pkey;
  }
  if (EVP_PKEY_get_base_id(pub) == EVP_PKEY_EC) {
    const EC_KEY* src = EVP_PKEY_get0_EC_KEY(pub);
    EC_KEY* ec = EC_KEY_new();
    if (!src || !ec || !EC_KEY_set_method(ec, ecMethod()) || !EC_KEY_set_group(ec, EC_KEY_get0_group(src)) ||
        !EC_KEY_set_public_key(ec, EC_KEY_get0_public_key(src))) {
      EC_KEY_free(ec);
      EVP_PKEY_free(pkey);
      return base::Fail(opensslError("card key"));
    }
    EC_KEY_set_ex_data(ec, ecIndex(), new Signer(*this));
    EVP_PKEY_assign_EC_KEY(pkey, ec);
    return pkey;
  }
  EVP_PKEY_free(pkey);
  return base::Fail(base::Errorf("card key: unsupported certificate key {}", EVP_PKEY_get0_type_name(pub)));
}

base::Result<> ConfigureTLS(SSL_CTX* ctx, const Signer& signer) {
  auto key = signer.PrivateKey();
  if (!key) return base::Fail(key.error());
  bool ok = SSL_CTX_use_certificate(ctx, signer.Certificate()) == 1 && SSL_CTX_use_PrivateKey(ctx, *key) == 1;
  EVP_PKEY_free(*key);
  if (!ok) return base::Fail(opensslError("card identity"));
  if (EVP_PKEY_get_base_id(signer.Public()) == EVP_PKEY_RSA) {
    // The card signs PKCS#1 v1.5 only; TLS 1.3 would demand RSA-PSS.
    if (SSL_CTX_set1_client_sigalgs_list(ctx, "RSA+SHA256:RSA+SHA384:RSA+SHA512") != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
      return base::Fail(opensslError("card identity"));
  }
  return {};
}

}  // namespace pkcs

#pragma GCC diagnostic pop
