// Signed bundles recorded once and compared byte for byte: a message bundle that reads every
// kind of value, a document bundle and a provide bundle. RSA PKCS#1 v1.5 is deterministic; for
// P-384 a stand-in signature made from the digest keeps the output fixed while the header and
// payload it covers are still compared. Set BRIDGE_UPDATE_GOLDEN=1 to record them anew.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "signing/bundle_internal.h"

namespace {

const std::string kDir = std::string(BRIDGE_SOURCE_DIR) + "/internal/signing/testdata/golden/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

X509* loadCert(const std::string& name) {
  BIO* bio = BIO_new_file((kDir + name).c_str(), "r");
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return cert;
}

EVP_PKEY* loadKey(const std::string& name) {
  BIO* bio = BIO_new_file((kDir + name).c_str(), "r");
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  return key;
}

// PKCS#1 v1.5 over a SHA-256 digest, as the card signs it.
base::Result<std::string> rsaSign(EVP_PKEY* key, std::string_view digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  size_t n = 0;
  std::string sig;
  bool ok = EVP_PKEY_sign_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_sign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
  if (ok) {
    sig.resize(n);
    ok = EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                       reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
    sig.resize(n);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return base::Fail(base::Error("rsa sign failed"));
  return sig;
}

const auto kWhen = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{8} +
                   std::chrono::minutes{5} + std::chrono::seconds{3} + std::chrono::milliseconds{7};

TEST(SignBundleGolden, OutputsAreUnchanged) {
  X509* rsaCert = loadCert("rsa.cert.pem");
  X509* ecCert = loadCert("p384.cert.pem");
  EVP_PKEY* rsaKey = loadKey("rsa.key.pem");
  ASSERT_TRUE(rsaCert && ecCert && rsaKey);
  const bool update = std::getenv("BRIDGE_UPDATE_GOLDEN") != nullptr;

  signing::detail::SignFunc rsa = [&](std::string_view d, pkcs::Hash) { return rsaSign(rsaKey, d); };
  signing::detail::SignFunc ec = [](std::string_view d, pkcs::Hash) -> base::Result<std::string> {
    return std::string(d) + std::string(d);
  };
  struct Key {
    const char* name;
    X509* cert;
    const signing::detail::SignFunc* sign;
  };
  for (const char* input : {"message", "document", "provide"}) {
    for (const Key& key : {Key{"rsa", rsaCert, &rsa}, Key{"p384", ecCert, &ec}}) {
      SCOPED_TRACE(std::string(input) + " " + key.name);
      auto out = signing::detail::SignBundleWith(key.cert, *key.sign, readFile(kDir + input + ".json"), "1234567", kWhen);
      ASSERT_TRUE(out) << out.error().Text();
      const std::string expected = kDir + input + "." + key.name + ".signed.json";
      if (update) std::ofstream(expected, std::ios::binary) << *out;
      EXPECT_EQ(*out, readFile(expected));
      // A bundle handed over comes out the same, whether it is signed in its own text (the
      // provide bundle, in the generic form) or written anew (the others).
      auto owned =
          signing::detail::SignOwnedBundleWith(key.cert, *key.sign, readFile(kDir + input + ".json"), "1234567", kWhen);
      ASSERT_TRUE(owned) << owned.error().Text();
      EXPECT_EQ(*owned, *out);
      // And the same in pieces.
      std::string pieces;
      auto streamed = signing::detail::SignBundleToWith(key.cert, *key.sign, readFile(kDir + input + ".json"), "1234567",
                                                        kWhen, [&](std::string_view p) { pieces += p; });
      ASSERT_TRUE(streamed) << streamed.error().Text();
      EXPECT_EQ(pieces, *out);
    }
  }
  EVP_PKEY_free(rsaKey);
  X509_free(ecCert);
  X509_free(rsaCert);
}

}  // namespace
