/*
 * Tests pkcs::Card against a software PKCS#11 module loaded into this same process, and against a
 * test module (kShimModule) steered by SHIM_* environment variables that can mark a token's PIN as
 * locked or at its last try, delay or block C_Sign, and log logins and signatures to a file. The
 * helpers reach the module directly through dlopen and C_GetFunctionList, so a test can check
 * whether the module is initialized and count open sessions apart from the card code. Each test
 * selects its tokens with TokenSet::Get(...).Use(), opens cards, checks results and error texts,
 * and closes the cards. CardTest::TearDown requires the module to be finalized afterwards.
 * ShimCardTest adds a per-process log path and clears the shim variables.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <p11-kit/pkcs11.h>

#include "logger/logger.h"
#include "pkcs/pkcs.h"
#include "pkcs/testing/testcard.h"

namespace {

using pkcs::testing::kModule;
using pkcs::testing::kPin;
using pkcs::testing::TokenSet;

// The SoftHSM module as the test sees it, beside the card (the same library in the process).
CK_FUNCTION_LIST* direct() {
  // Resolved once into a function-local static; the handle is never closed, so the list stays
  // valid for every later helper call.
  static CK_FUNCTION_LIST* fl = [] {
    void* h = dlopen(kModule, RTLD_NOW);
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
    CK_FUNCTION_LIST* l = nullptr;
    get(&l);
    return l;
  }();
  return fl;
}

bool moduleInitialized() {
  CK_ULONG n = 0;
  // A null buffer asks only for the count; any answer other than CKR_CRYPTOKI_NOT_INITIALIZED, an
  // error included, counts as initialized.
  return direct()->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED;
}

// Sessions that are open on the module; SoftHSM numbers them from 1 and reuses the numbers.
int openSessions() {
  int n = 0;
  // Only handles 1 through 64 are probed, and any that answers CKR_OK counts, whatever its slot.
  for (CK_SESSION_HANDLE h = 1; h <= 64; ++h) {
    CK_SESSION_INFO info;
    if (direct()->C_GetSessionInfo(h, &info) == CKR_OK) ++n;
  }
  return n;
}

// Token labels in the module's slot order.
std::vector<std::string> labelsInSlotOrder() {
  CK_ULONG n = 0;
  // The usual two calls: the first yields the count into n, the second fills a buffer of that
  // size.
  direct()->C_GetSlotList(CK_TRUE, nullptr, &n);
  std::vector<CK_SLOT_ID> slots(n);
  direct()->C_GetSlotList(CK_TRUE, slots.data(), &n);
  std::vector<std::string> labels;
  for (CK_SLOT_ID s : slots) {
    CK_TOKEN_INFO ti;
    // A slot whose token info fails is skipped rather than given an empty label.
    if (direct()->C_GetTokenInfo(s, &ti) != CKR_OK) continue;
    // The label is a fixed 32-byte blank-padded field with no NUL; "Sign one" plus 24 blanks has
    // its last non-blank at index 7, so substr(0, 8) gives "Sign one", and an all-blank label
    // gives npos+1 = 0, an empty string.
    std::string l(reinterpret_cast<char*>(ti.label), sizeof ti.label);
    labels.push_back(l.substr(0, l.find_last_not_of(' ') + 1));
  }
  return labels;
}

// Two tokens: the identification token with an RSA key and the signing token with an EC key; the
// text before '=' is the label the tests expect back.
TokenSet rsaIdenEcSign() { return TokenSet::Get("rsa-iden", {"Iden RSA=rsa2048", "Sign P384=p384"}); }

class CardTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Cleared so that one test's SIGN_PIN cannot change how a later test resolves an empty signing
    // PIN.
    unsetenv("SIGN_PIN");
    // Every test leaves the module finalized, as the agent does at exit.
    EXPECT_FALSE(moduleInitialized());
  }
};

TEST_F(CardTest, UnloadableModuleNamesThePath) {
  auto card = pkcs::Open("/nonexistent/libvendor.so", kPin);
  ASSERT_FALSE(card);
  EXPECT_EQ(card.error().Text(), "failed to load PKCS#11 module: /nonexistent/libvendor.so");
}

TEST_F(CardTest, OpensIdentificationThenSigningToken) {
  rsaIdenEcSign().Use();
  auto iden = pkcs::Open(kModule, kPin);
  ASSERT_TRUE(iden) << iden.error().Text();
  auto info = (*iden)->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Label, "Iden RSA");
  EXPECT_EQ(info->Manufacturer, "SoftHSM project");
  EXPECT_EQ(info->Model, "SoftHSM v2");
  // The token's serial field is 16 bytes, so a length of 16 means nothing was trimmed from it.
  EXPECT_EQ(info->SerialNumber.size(), 16u);
  EXPECT_EQ((*iden)->KeyType(), pkcs::kKeyRSA);
  EXPECT_EQ(pkcs::CommonName((*iden)->IdentificationCert()), "Ana Anić");
  EXPECT_EQ(pkcs::OIBFromCert((*iden)->IdentificationCert()), "12345678901");

  auto sign = (*iden)->OpenSignWithPIN(kPin);
  ASSERT_TRUE(sign) << sign.error().Text();
  EXPECT_EQ((*sign)->Info()->Label, "Sign P384");
  EXPECT_EQ((*sign)->KeyType(), pkcs::kKeyEC);
  // Both cards share one loaded module, so the module sees two sessions.
  EXPECT_EQ(openSessions(), 2);

  // Closing the signing card leaves the module to the identification card.
  (*sign)->Close();
  (*sign)->Close();
  // The signing card did not load the module, so its Close leaves it initialized and only its own
  // session goes.
  EXPECT_TRUE(moduleInitialized());
  EXPECT_EQ(openSessions(), 1);
  EXPECT_TRUE((*iden)->Sign("still works"));
  EXPECT_FALSE((*sign)->Sign("closed"));

  (*iden)->Close();
  (*iden)->Close();
  EXPECT_FALSE(moduleInitialized());
  auto after = (*iden)->Sign("closed");
  ASSERT_FALSE(after);
  // A card closed on its own reports the stale session handle, whereas a still-open card whose
  // owner closed first gets CKR_CRYPTOKI_NOT_INITIALIZED.
  EXPECT_EQ(after.error().Text(), "SignInit: pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID");
}

TEST_F(CardTest, ClosingTheOwnerFirstReleasesTheModuleForSharedCards) {
  rsaIdenEcSign().Use();
  auto iden = pkcs::Open(kModule, kPin);
  ASSERT_TRUE(iden);
  // An empty PIN with SIGN_PIN unset falls back to the identification card's PIN.
  auto sign = (*iden)->OpenSignWithPIN("");
  ASSERT_TRUE(sign);
  (*iden)->Close();
  // Closing the owner finalizes the module even while the signing card is still open.
  EXPECT_FALSE(moduleInitialized());
  // 48 bytes is a SHA-384 digest's length.
  auto sig = (*sign)->NewSigner().Sign(std::string(48, 'x'), pkcs::Hash::SHA384);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), "SignInit: pkcs11: 0x190: CKR_CRYPTOKI_NOT_INITIALIZED");
  (*sign)->Close();
}

TEST_F(CardTest, WrongPinLeavesNoSessionAndNoModule) {
  rsaIdenEcSign().Use();
  // Named by process id so that concurrent test processes do not share a log.
  std::string logPath = std::filesystem::temp_directory_path() / ("pkcs-log-" + std::to_string(getpid()));
  // Debug level makes the slot search write lines; the later check for "Slot " proves the log was
  // written, so the PIN's absence means something.
  logger::SetLevel("debug");
  ASSERT_TRUE(logger::SetFile(logPath));

  auto bad = pkcs::Open(kModule, "80417263");
  ASSERT_FALSE(bad);
  // A failed login on the owner must also finalize the module it loaded.
  EXPECT_EQ(bad.error().Text(), "Login (PIN): pkcs11: 0xA0: CKR_PIN_INCORRECT");
  EXPECT_FALSE(moduleInitialized());

  auto iden = pkcs::Open(kModule, kPin);
  ASSERT_TRUE(iden);
  auto sign = (*iden)->OpenSignWithPIN("80417263");
  ASSERT_FALSE(sign);
  EXPECT_EQ(sign.error().Text(), "Login (PIN): pkcs11: 0xA0: CKR_PIN_INCORRECT");
  // The failed signing login leaves only the identification session open.
  EXPECT_EQ(openSessions(), 1);
  (*iden)->Close();

  logger::ResetForTest();
  std::string log = pkcs::testing::ReadFile(logPath);
  std::filesystem::remove(logPath);
  EXPECT_NE(log.find("Slot "), std::string::npos) << "the debug lines were written";
  EXPECT_EQ(log.find("80417263"), std::string::npos) << "a PIN reached the log";
  EXPECT_EQ(log.find(kPin), std::string::npos) << "a PIN reached the log";
}

TEST_F(CardTest, SignPinFallsBackToEnvironmentThenToCardPin) {
  rsaIdenEcSign().Use();
  auto iden = pkcs::Open(kModule, kPin);
  ASSERT_TRUE(iden);

  setenv("SIGN_PIN", "0000", 1);
  // The empty PIN takes SIGN_PIN "0000", which is wrong, so the login fails.
  auto viaEnv = (*iden)->OpenSignWithPIN("");
  ASSERT_FALSE(viaEnv);
  EXPECT_EQ(viaEnv.error().Text(), "Login (PIN): pkcs11: 0xA0: CKR_PIN_INCORRECT");
  // A given PIN wins over SIGN_PIN.
  auto given = (*iden)->OpenSignWithPIN(kPin);
  ASSERT_TRUE(given);
  (*given)->Close();

  // A SIGN_PIN that is set but empty falls through to the card's own PIN.
  setenv("SIGN_PIN", "", 1);
  auto viaCard = (*iden)->OpenSignWithPIN("");
  ASSERT_TRUE(viaCard) << viaCard.error().Text();
  (*viaCard)->Close();
  (*iden)->Close();
}

TEST_F(CardTest, LabelsMatchCaseSensitivelyAndFirstListedWins) {
  // "iden lower" does not contain "Iden", so Open finds no identification token; two labels
  // contain "Sign".
  TokenSet::Get("labels", {"iden lower=p256", "Sign one=p256", "Sign two=p256,oib=22222222222"}).Use();
  auto none = pkcs::Open(kModule, kPin);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "Slot s labelom \"Iden\" nije pronađen — provjerite je li kartica ispravno ubačena");
  EXPECT_FALSE(moduleInitialized());

  auto lower = pkcs::OpenSlot(kModule, kPin, "iden");
  ASSERT_TRUE(lower) << lower.error().Text();
  EXPECT_EQ((*lower)->Info()->Label, "iden lower");

  std::string firstSign;
  // The expected signing token comes from the module's slot order, not from the order in which the
  // tokens were listed.
  for (const auto& l : labelsInSlotOrder())
    if (l.find("Sign") != std::string::npos && firstSign.empty()) firstSign = l;
  auto sign = (*lower)->OpenSignWithPIN(kPin);
  ASSERT_TRUE(sign);
  EXPECT_EQ((*sign)->Info()->Label, firstSign);

  auto missing = (*lower)->OpenAdditionalSlot("SIGN", kPin);
  ASSERT_FALSE(missing);
  // Unlike Open's message, this one carries no hint about inserting the card.
  EXPECT_EQ(missing.error().Text(), "Slot s labelom \"SIGN\" nije pronađen");
  (*sign)->Close();
  (*lower)->Close();
}

TEST_F(CardTest, MissingCertificateOrKey) {
  // The first token has no certificate and the second no private key, so each open fails at a
  // different step.
  TokenSet::Get("missing", {"Iden nocert=p256,nocert", "Nokey=p256,nokey", "Good=p256"}).Use();
  auto iden = pkcs::Open(kModule, kPin);
  ASSERT_FALSE(iden);
  EXPECT_EQ(iden.error().Text(), "loadIdentification: nema X.509 cert objekata na tokenu");
  EXPECT_FALSE(moduleInitialized());

  auto good = pkcs::OpenSlot(kModule, kPin, "Good");
  ASSERT_TRUE(good);
  // The empty PIN falls back to the Good card's PIN.
  auto nokey = (*good)->OpenAdditionalSlot("Nokey", "");
  ASSERT_FALSE(nokey);
  EXPECT_EQ(nokey.error().Text(), "load Sign cert: nema private key objekata na tokenu");
  // The failed open leaves no session behind, only Good's.
  EXPECT_EQ(openSessions(), 1);
  (*good)->Close();
}

TEST_F(CardTest, AlreadyInitializedModuleIsUsed) {
  rsaIdenEcSign().Use();
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  // The test initializes the module itself before Open; Open must still succeed, and TearDown
  // still expects the module finalized after Close.
  ASSERT_EQ(direct()->C_Initialize(&args), CKR_OK);
  auto iden = pkcs::Open(kModule, kPin);
  ASSERT_TRUE(iden) << iden.error().Text();
  EXPECT_TRUE((*iden)->Sign("x"));
  (*iden)->Close();
}

// The card-test signature signs the bare SHA-256 digest: PKCS#1 v1.5 without DigestInfo
// for RSA, the module's raw r||s for EC.
TEST_F(CardTest, SelfTestSignature) {
  rsaIdenEcSign().Use();
  auto iden = pkcs::Open(kModule, kPin);
  ASSERT_TRUE(iden);
  auto sign = (*iden)->OpenSignWithPIN(kPin);
  ASSERT_TRUE(sign);
  const std::string data = "CEZIH card test";
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);

  auto rsaSig = (*iden)->Sign(data);
  ASSERT_TRUE(rsaSig) << rsaSig.error().Text();
  EVP_PKEY* rsaPub = X509_get0_pubkey((*iden)->IdentificationCert());
  EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new(rsaPub, nullptr);
  // verify_recover with PKCS#1 padding strips the padding and yields what was signed; comparing it
  // with the bare 32-byte digest shows there is no DigestInfo wrapper.
  ASSERT_EQ(EVP_PKEY_verify_recover_init(vctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(vctx, RSA_PKCS1_PADDING), 1);
  unsigned char rec[512];
  size_t recLen = sizeof rec;
  ASSERT_EQ(EVP_PKEY_verify_recover(vctx, rec, &recLen, reinterpret_cast<const unsigned char*>(rsaSig->data()),
                                    rsaSig->size()),
            1);
  EVP_PKEY_CTX_free(vctx);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec), recLen), std::string(reinterpret_cast<char*>(digest), 32));

  auto ecSig = (*sign)->Sign(data);
  ASSERT_TRUE(ecSig);
  // P-384 gives r and s of 48 bytes each, 96 in all.
  ASSERT_EQ(ecSig->size(), 96u);
  // EVP_PKEY_verify for EC takes the DER form, not r||s.
  auto der = pkcs::RawToDERECDSA(*ecSig);
  ASSERT_TRUE(der);
  EVP_PKEY_CTX* ectx = EVP_PKEY_CTX_new(X509_get0_pubkey((*sign)->IdentificationCert()), nullptr);
  ASSERT_EQ(EVP_PKEY_verify_init(ectx), 1);
  EXPECT_EQ(EVP_PKEY_verify(ectx, reinterpret_cast<const unsigned char*>(der->data()), der->size(), digest, 32), 1);
  EVP_PKEY_CTX_free(ectx);
  (*sign)->Close();
  (*iden)->Close();
}

}  // namespace

namespace {

// The lines the test module wrote to SHIM_LOG ("<ms> sign|login <label>"), without times.
std::vector<std::string> shimLog(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(pkcs::testing::ReadFile(path));
  // Everything up to the first space, the time, is dropped; a line without a space keeps all of
  // it, since npos+1 is 0.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

std::string derOf(X509* cert) {
  unsigned char* p = nullptr;
  // With *p null, i2d_X509 allocates the buffer, which OPENSSL_free releases.
  int n = i2d_X509(cert, &p);
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

std::string derOfFile(const std::string& pemPath) {
  BIO* bio = BIO_new_file(pemPath.c_str(), "r");
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // A file that does not parse yields an empty string, which then differs from any certificate's
  // DER.
  std::string out = cert ? derOf(cert) : "";
  X509_free(cert);
  return out;
}

// The test module's settings for one test.
class ShimCardTest : public CardTest {
 protected:
  void SetUp() override {
    logPath = std::filesystem::temp_directory_path() / ("shim-log-" + std::to_string(getpid()));
    // Removed first so that lines from an earlier run cannot be counted; SHIM_LOG tells the test
    // module where to write.
    std::filesystem::remove(logPath);
    setenv("SHIM_LOG", logPath.c_str(), 1);
  }
  void TearDown() override {
    // Every shim variable is cleared so that the next test starts from the module's defaults;
    // CardTest::TearDown then checks finalization.
    for (const char* v : {"SHIM_LOG", "SHIM_LABEL", "SHIM_SIGN_DELAY_MS", "SHIM_SIGN_BLOCK", "SHIM_PIN_FINAL_TRY",
                          "SHIM_PIN_LOCKED"})
      unsetenv(v);
    std::filesystem::remove(logPath);
    CardTest::TearDown();
  }
  std::string logPath;
};

// Real cards often hold their CA's certificate beside the practitioner's: the certificate
// taken is the one of the token's key, whichever the module lists first.
TEST_F(CardTest, TakesTheCertificateOfTheKey) {
  // Each token also holds a CA certificate beside the one for its key; CertPath is indexed from 1
  // in listing order.
  auto set = TokenSet::Get("paired", {"Iden CA=rsa2048,ca", "Sign CA=p384,ca", "CA three=p256,ca", "CA four=p384,ca"});
  set.Use();
  auto iden = pkcs::Open(kModule, kPin);
  ASSERT_TRUE(iden) << iden.error().Text();
  std::vector<std::shared_ptr<pkcs::Card>> cards = {*iden};
  for (const char* label : {"Sign CA", "CA three", "CA four"}) {
    auto c = (*iden)->OpenAdditionalSlot(label, kPin);
    ASSERT_TRUE(c) << c.error().Text();
    cards.push_back(*c);
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    // Matching the DER shows that the key's certificate was taken, not the CA certificate listed
    // beside it.
    EXPECT_EQ(derOf(cards[i]->IdentificationCert()), derOfFile(set.CertPath(static_cast<int>(i) + 1))) << i + 1;
    EXPECT_EQ(pkcs::CommonName(cards[i]->IdentificationCert()), "Ana Anić");
  }
  EXPECT_EQ(cards[0]->KeyType(), pkcs::kKeyRSA);
  EXPECT_EQ(cards[1]->KeyType(), pkcs::kKeyEC);
  // Closed in reverse, so the owner, cards[0], closes last, after every card that shares its
  // module.
  for (size_t i = cards.size(); i-- > 0;) cards[i]->Close();
}

// A wrong PIN on a token at its last try would lock it: no login is tried there at all.
TEST_F(ShimCardTest, NoLoginWhereAWrongPinCouldLockTheToken) {
  rsaIdenEcSign().Use();
  struct Case {
    const char* flag;
    std::string iden, sign;
  };
  const Case cases[] = {
      {"SHIM_PIN_FINAL_TRY",
       "PIN tokena \"Iden RSA\" ima još samo jedan pokušaj — prijava se ne pokušava, da pogrešan PIN ne blokira token",
       "PIN tokena \"Sign P384\" ima još samo jedan pokušaj — prijava se ne pokušava, da pogrešan PIN ne blokira token"},
      {"SHIM_PIN_LOCKED", "PIN tokena \"Iden RSA\" je blokiran — prijava se ne pokušava",
       "PIN tokena \"Sign P384\" je blokiran — prijava se ne pokušava"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag);
    setenv(c.flag, "1", 1);
    // SHIM_LABEL chooses the token that the flag applies to: with "Iden" Open is refused, and with
    // "Sign" only the signing login is.
    setenv("SHIM_LABEL", "Iden", 1);
    auto iden = pkcs::Open(pkcs::testing::kShimModule, kPin);
    ASSERT_FALSE(iden);
    EXPECT_EQ(iden.error().Text(), c.iden);
    EXPECT_FALSE(moduleInitialized());

    setenv("SHIM_LABEL", "Sign", 1);
    iden = pkcs::Open(pkcs::testing::kShimModule, kPin);
    ASSERT_TRUE(iden) << iden.error().Text();
    auto sign = (*iden)->OpenSignWithPIN(kPin);
    ASSERT_FALSE(sign);
    EXPECT_EQ(sign.error().Text(), c.sign);
    (*iden)->Close();
    // Unset so that the next case and the final part start with the token unlocked.
    unsetenv(c.flag);
  }
  // A token that comes to its last try while open: the EC signer's login before a
  // signature is not tried either.
  auto iden = pkcs::Open(pkcs::testing::kShimModule, kPin);
  ASSERT_TRUE(iden) << iden.error().Text();
  auto sign = (*iden)->OpenSignWithPIN(kPin);
  ASSERT_TRUE(sign) << sign.error().Text();
  // Set after the signing card is open, so only the login made before a signature meets it.
  setenv("SHIM_PIN_FINAL_TRY", "1", 1);
  auto sig = (*sign)->NewSigner().Sign(std::string(48, 'x'), pkcs::Hash::SHA384);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().Text(), cases[0].sign);
  (*sign)->Close();
  (*iden)->Close();
  // Three identification logins, one from each successful Open (two cases plus the final one), and
  // one signing login from the final OpenSignWithPIN; the refused logins never reach the module.
  EXPECT_EQ(shimLog(logPath), std::vector<std::string>({"login Iden RSA", "login Iden RSA", "login Iden RSA",
                                                        "login Sign P384"}));
}

// Signatures on a slow card: a caller whose context ends while its call waits behind another
// gets its context's error at once, and its call is never made.
TEST_F(ShimCardTest, AWaitEndsWithItsContextAndALeftCallIsNeverMade) {
  rsaIdenEcSign().Use();
  setenv("SHIM_LABEL", "Sign", 1);
  // Each C_Sign on the signing token takes 800 ms.
  setenv("SHIM_SIGN_DELAY_MS", "800", 1);
  auto iden = pkcs::Open(pkcs::testing::kShimModule, kPin);
  ASSERT_TRUE(iden) << iden.error().Text();
  auto sign = (*iden)->OpenSignWithPIN(kPin);
  ASSERT_TRUE(sign) << sign.error().Text();
  auto signer = (*sign)->NewSigner();
  const std::string digest(48, 'd');

  std::atomic<bool> firstDone{false};
  std::thread first([&] {
    EXPECT_TRUE(signer.Sign(digest, pkcs::Hash::SHA384));
    firstDone = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // the first call is on the card
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
    pkcs::WaitScope scope(ctx);
    // Queued behind the first call with a 100 ms deadline; 150 + 100 ms ends well before the 800
    // ms signature, so firstDone must still be false.
    auto late = signer.Sign(digest, pkcs::Hash::SHA384);
    EXPECT_FALSE(firstDone) << "the wait outlived its deadline";
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Text(), "potpis karticom nije napravljen: context deadline exceeded");
    EXPECT_TRUE(base::Is(late.error(), base::ErrDeadlineExceeded()));
    cancel();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    pkcs::WaitScope scope(ctx);
    // The context is already cancelled, so the call returns without being queued.
    auto stopped = (*sign)->Sign("after a stop");
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Text(), "potpis karticom nije napravljen: context canceled");
  }
  // The log then holds one login for Open, one for OpenSignWithPIN, and one login and one
  // signature for this first call; the late and cancelled calls never reached the card.
  first.join();
  // The identification card signs beside it, on its own thread.
  EXPECT_TRUE((*iden)->Sign("meanwhile"));
  // The EC signer logs in again before each signature (a card may ask for it): one for the
  // first call alone.
  EXPECT_EQ(shimLog(logPath),
            std::vector<std::string>({"login Iden RSA", "login Sign P384", "login Sign P384", "sign Sign P384"}));
  (*sign)->Close();
  (*iden)->Close();
}

// A card that never comes back from C_Sign: the caller leaves at its deadline, and closing
// the cards abandons the stuck call after a short grace instead of waiting for it.
TEST_F(ShimCardTest, ClosingACardStuckInACallDoesNotWaitForIt) {
  rsaIdenEcSign().Use();
  setenv("SHIM_LABEL", "Sign", 1);
  // C_Sign on the signing token does not return until bridge_shim_release is called.
  setenv("SHIM_SIGN_BLOCK", "1", 1);
  auto iden = pkcs::Open(pkcs::testing::kShimModule, kPin);
  ASSERT_TRUE(iden) << iden.error().Text();
  auto sign = (*iden)->OpenSignWithPIN(kPin);
  ASSERT_TRUE(sign) << sign.error().Text();
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(200));
    pkcs::WaitScope scope(ctx);
    // The call stays stuck on the card's thread after this caller leaves at 200 ms.
    auto stuck = (*sign)->Sign("never");
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().Text(), "potpis karticom nije napravljen: context deadline exceeded");
    cancel();
  }
  // A caller without a context is released by the close.
  std::thread waiting([&] {
    // Without a WaitScope this call waits under Background, queued behind the stuck one; only
    // Close ends it, and the error it gets is the one asserted below.
    auto r = (*sign)->Sign("queued");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "SignInit: pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID");
  });
  // Gives the thread time to queue its call before the cards close.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  (*sign)->Close();
  (*iden)->Close();
  waiting.join();
  // Close must return after its grace, without waiting for the blocked C_Sign.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The module stays as the stuck call left it: never finalized under it.
  EXPECT_TRUE(moduleInitialized());
  // The signing session the stuck call uses stays open; the identification session was closed.
  EXPECT_EQ(openSessions(), 1);

  auto release = reinterpret_cast<void (*)()>(
      dlsym(dlopen(pkcs::testing::kShimModule, RTLD_NOW | RTLD_NOLOAD), "bridge_shim_release"));
  ASSERT_NE(release, nullptr);
  // Lets the blocked C_Sign return, so that the abandoned thread can end.
  release();
  // The abandoned thread ends once its call returns; OpenSSL frees its per-thread state
  // (which SoftHSM's signature made) as it exits.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Finalized by hand, since the abandoned close left the module initialized and TearDown requires
  // it finalized.
  direct()->C_Finalize(nullptr);
}

}  // namespace
