/*
 * Exercises Signer against the fixture's SoftHSM cards. RSA signatures are opened with the
 * certificate's public key and compared byte for byte with prefix plus digest. ECDSA output is
 * checked to be DER that verifies. Other hashes and key types must fail with exact messages.
 * RawToDERECDSA's integer encoding is checked on crafted input, and concurrent signing from eight
 * threads must not fail once.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "pkcs/pkcs.h"
#include "pkcs/testing/fixture.h"

namespace {

using pkcs::testing::kPin;

// One-shot digest. n becomes 32, 48 or 64 for the SHA-2 sizes used here.
std::string digestOf(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The block inside a PKCS#1 v1.5 signature, recovered with the certificate's public key.
std::string recoverRSA(X509* cert, const std::string& sig) {
  // verify_recover strips the PKCS#1 v1.5 padding and yields the signed block. On failure the
  // empty result makes the comparison fail visibly.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  unsigned char rec[512];
  size_t n = sizeof rec;
  int ok = EVP_PKEY_verify_recover(ctx, rec, &n, reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  EVP_PKEY_CTX_free(ctx);
  return ok == 1 ? std::string(reinterpret_cast<char*>(rec), n) : "";
}

// Verifies against the digest itself, without hashing again, matching how the card signed it.
bool verifyECDSA(X509* cert, const std::string& digest, const std::string& der) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr);
  EVP_PKEY_verify_init(ctx);
  int ok = EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                           reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  EVP_PKEY_CTX_free(ctx);
  return ok == 1;
}

// Lowercase hex, two chars per byte, to match the prefix literals below.
std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

using SignerTest = pkcs::testing::OpenCards;

TEST_F(SignerTest, RSASignsTheDigestInfo) {
  struct Case {
    const EVP_MD* md;
    pkcs::Hash hash;
    const char* prefix;
  };
  // Each prefix is the hex of the matching table in signer.cpp.
  const Case cases[] = {
      {EVP_sha256(), pkcs::Hash::SHA256, "3031300d060960864801650304020105000420"},
      {EVP_sha384(), pkcs::Hash::SHA384, "3041300d060960864801650304020205000430"},
      {EVP_sha512(), pkcs::Hash::SHA512, "3051300d060960864801650304020305000440"},
  };
  auto signer = rsa->NewSigner();
  for (const auto& c : cases) {
    std::string digest = digestOf(c.md, "bundle");
    auto sig = signer.Sign(digest, c.hash);
    ASSERT_TRUE(sig) << sig.error().Text();
    std::string block = recoverRSA(rsa->IdentificationCert(), *sig);
    EXPECT_EQ(hex(block), c.prefix + hex(digest)) << pkcs::HashName(c.hash);
    // 19 prefix bytes plus the digest: 51, 67 and 83 bytes for the three hashes.
    EXPECT_EQ(block.size(), 19 + digest.size());
  }
}

TEST_F(SignerTest, RSARefusesOtherHashes) {
  // A 20-byte SHA-1 digest is refused by the RSA path.
  auto sig = rsa->NewSigner().Sign(digestOf(EVP_sha1(), "x"), pkcs::Hash::SHA1);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "unsupported RSA hash SHA-1");
  EXPECT_EQ(pkcs::HashName(static_cast<pkcs::Hash>(42)), "unknown hash value 42");
}

TEST_F(SignerTest, ECDSAReturnsDERThatVerifies) {
  auto signer = ec->NewSigner();
  // The public key comes from the identification certificate, so it must report EC for the P-384
  // card.
  EXPECT_EQ(EVP_PKEY_get_base_id(signer.Public()), EVP_PKEY_EC);
  std::string digest = digestOf(EVP_sha384(), "bundle");
  auto der = signer.Sign(digest, pkcs::Hash::SHA384);
  ASSERT_TRUE(der) << der.error().Text();
  // A DER ECDSA signature is a SEQUENCE, whose tag is 0x30.
  ASSERT_EQ(static_cast<unsigned char>((*der)[0]), 0x30);
  EXPECT_TRUE(verifyECDSA(ec->IdentificationCert(), digest, *der));
}

TEST_F(SignerTest, OtherKeyTypesAreRefused) {
  // The fixture's "Ed key" token is neither RSA nor EC, so Sign takes its default branch.
  auto ed = rsa->OpenAdditionalSlot("Ed key", kPin);
  ASSERT_TRUE(ed) << ed.error().Text();
  auto sig = (*ed)->NewSigner().Sign(std::string(32, 'x'), pkcs::Hash::SHA256);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "unsupported key type 64");  // CKK_EC_EDWARDS
  (*ed)->Close();
}

// Raw is 96 bytes. r is 0x80 followed by 47 bytes of 0x01. s is 47 zero bytes and then 0x7f. r
// gains a 00 and becomes 49 bytes (0x31), s shrinks to 1 byte, and the sequence holds 2+49+2+1 =
// 54 (0x36). Odd length 95 is refused.
TEST(RawToDER, MinimalIntegersWithSignPadding) {
  // r with its high bit set gets a leading zero; s with leading zeros loses them.
  std::string raw = std::string(1, '\x80') + std::string(47, '\x01') + std::string(46, '\0') + std::string("\x00\x7f", 2);
  auto der = pkcs::RawToDERECDSA(raw);
  ASSERT_TRUE(der);
  EXPECT_EQ(hex(*der), "3036" "0231" "00" "80" + hex(std::string(47, '\x01')) + "0201" "7f");
  auto odd = pkcs::RawToDERECDSA(std::string(95, '\x01'));
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "raw ECDSA signature invalid length");
}

// Jobs sign concurrently on one session: every signature must succeed.
TEST_F(SignerTest, ConcurrentSignaturesOnOneSession) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Even t uses rsa and odd t uses ec. Threads 3 and 7 call the EC card's own Sign instead of a
  // Signer, which makes 200 signatures in all.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto card = t % 2 ? ec : rsa;
      auto signer = card->NewSigner();
      for (int i = 0; i < 25; ++i) {
        // Each iteration signs a distinct 32-byte value made from i.
        auto sig = t % 4 == 3 ? card->Sign("self test") : signer.Sign(std::string(32, char(i)), pkcs::Hash::SHA256);
        if (!sig) ++failures;
      }
    });
  }
  // All threads are joined before failures is read.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
