/*
 * Tests bundle signing against the test cards. Each signed bundle is split into its JWS header,
 * payload and signature. The payload is rebuilt by an external Node canonicalizer with the
 * signature data emptied. The signature is then checked with OpenSSL against the card's
 * identification certificate. Tests that go through signing::detail pass a certificate, a signing
 * lambda and a fixed clock, so signature.who and signature.when can be checked without a card. Env
 * changes environment variables only for its scope, and cards opened through BundleTest::card stay
 * open until TearDown.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "base/text.h"
#include "pkcs/testing/fixture.h"
#include "signing/bundle_internal.h"
#include "signing/signing.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using pkcs::testing::kPin;
using pkcs::testing::ReadFile;
using pkcs::testing::ShellQuote;

// Sets an environment variable for one scope.
class Env {
 public:
  // Saves any prior value before changing it. A null value unsets the variable, which lets a table
  // case leave a switch absent.
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  // Restores the saved value, or unsets the variable when it had none. Nested Env objects on one
  // name therefore unwind correctly only in reverse order, which scope exit gives.
  ~Env() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Kept as given, not copied, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

std::string tempPath(const std::string& stem) {
  // The process id keeps test processes that run in parallel from sharing one temporary file.
  return fs::temp_directory_path() / (stem + "-" + std::to_string(getpid()));
}

// RFC 8785 of the signed bundle with its signature data emptied, by the reference package.
std::string referencePayload(const std::string& signedBundle) {
  // The command reads the bundle from standard input, so it goes through a file first.
  std::string file = tempPath("bundle.json");
  std::ofstream(file) << signedBundle;
  bool ok = false;
  std::string out = pkcs::testing::RunCommand(
      "node " + ShellQuote(std::string(BRIDGE_SOURCE_DIR) + "/tests/peers/jcs-canonicalize.js") +
          " --empty-signature-data < " + ShellQuote(file),
      &ok);
  // Removed before the check, so a failed command still leaves no file behind.
  fs::remove(file);
  EXPECT_TRUE(ok);
  return out;
}

// headerPart and payloadPart are the base64url segments as they stand in the compact form.
// headerText, header and signature are their decoded contents.
struct JWS {
  std::string headerText, headerPart, payloadPart, signature;
  Json header;
};

JWS splitJWS(const Json& bundle) {
  JWS j;
  // signature.data holds the compact JWS in standard base64. A failed decode yields an empty text,
  // which makes the header parse below throw.
  std::string text = base::DecodeBase64Std(bundle["signature"]["data"].get<std::string>()).value_or("");
  // The first and last dots split the three parts. With a detached payload the middle is empty:
  // "h..s" gives d1 = 1, d2 = 2 and a payload of length 0.
  auto d1 = text.find('.'), d2 = text.rfind('.');
  j.headerPart = text.substr(0, d1);
  j.payloadPart = text.substr(d1 + 1, d2 - d1 - 1);
  j.signature = base::DecodeBase64URL(text.substr(d2 + 1)).value_or("");
  j.headerText = base::DecodeBase64URL(j.headerPart).value_or("");
  j.header = Json::parse(j.headerText);
  return j;
}

// Verifies a JWS signature with OpenSSL and the certificate's public key.
bool verifyJWS(X509* cert, const std::string& alg, const std::string& input, const std::string& sig) {
  std::string der = sig;
  // An ES384 JWS signature is r then s, 48 bytes each, while OpenSSL verifies DER, so the pair is
  // re-encoded. Any other length fails at once. The P-256 card's signature is checked this way
  // too.
  if (alg == "ES384") {
    if (sig.size() != 96) return false;
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()), 48, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig.data()) + 48, 48, nullptr));
    unsigned char* p = nullptr;
    int n = i2d_ECDSA_SIG(es, &p);
    der.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
    OPENSSL_free(p);
    ECDSA_SIG_free(es);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Every other algorithm, RS256 here, is checked with SHA-256 over the PKCS#1 signature as it
  // stands.
  const EVP_MD* md = alg == "ES384" ? EVP_sha384() : EVP_sha256();
  // EVP_DigestVerify hashes the input itself, so input must be the signing input: the header part,
  // a dot, then the payload part.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, X509_get0_pubkey(cert)) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string certDER(X509* cert) {
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer; it is copied into the string and then freed.
  int n = i2d_X509(cert, &p);
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

// Holds numbers whose written forms differ between generic JSON and RFC 8785 (1.0, 1e21, a
// 20-digit integer, -0.0), plus HTML characters and U+2028 in text. Its old signature carries an
// extra member, so the tests can see the element replaced.
const char* kMessageBundle =
    R"({"resourceType":"Bundle","type":"message","id":"b1","meta":{"profile":["p"]},)"
    R"("entry":[{"fullUrl":"urn:uuid:1","resource":{"resourceType":"MessageHeader","n":[1.0,1e21,0.5,12345678901234567890,-0.0],)"
    R"("text":"Ana Anić <b>&</b> \u2028 \u00e9"}}],"signature":{"data":"OLD","extra":true}})";

// A fixed clock for detail calls whose signature.when is not checked.
const auto kTimestamp = std::chrono::sys_days{std::chrono::year{2026} / 1 / 15} + std::chrono::hours{10};

class BundleTest : public pkcs::testing::OpenCards {
 protected:
  // Opens another labelled slot through the RSA card with the test PIN. The slot is kept in extra
  // so TearDown closes it.
  std::shared_ptr<pkcs::Card> card(const std::string& label) {
    auto c = rsa->OpenAdditionalSlot(label, kPin);
    EXPECT_TRUE(c) << c.error().Text();
    extra.push_back(*c);
    return *c;
  }
  void TearDown() override {
    // Extra slots close first, before the base fixture tears down the cards they were opened
    // through.
    for (auto& c : extra) c->Close();
    OpenCards::TearDown();
  }
  std::vector<std::shared_ptr<pkcs::Card>> extra;
};

// Each kind of card signs a bundle whose detached payload is the RFC 8785 form of the
// returned bundle with empty signature data, and whose signature OpenSSL accepts.
TEST_F(BundleTest, SignsAndVerifiesWithEveryCardKind) {
  struct Case {
    std::shared_ptr<pkcs::Card> card;
    std::string alg, crv;
    size_t coord;
  };
  // RSA signs as RS256. The P-384 key has 48-byte coordinates. The P-256 key also signs as ES384,
  // but its JWK coordinates are 32 bytes.
  const Case cases[] = {{rsa, "RS256", "", 0}, {ec, "ES384", "P-384", 48}, {card("P256 key"), "ES384", "P-256", 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alg + " " + c.crv);
    auto signedBundle = signing::SignBundle(*c.card, kMessageBundle, "1234567");
    ASSERT_TRUE(signedBundle) << signedBundle.error().Text();
    Json out = Json::parse(*signedBundle);
    JWS jws = splitJWS(out);
    // The payload is detached, so a verifier must rebuild it from the returned bundle.
    EXPECT_EQ(jws.payloadPart, "") << "detached payload";

    std::string payload = referencePayload(*signedBundle);
    // The old signature data must not reach the signed payload.
    EXPECT_EQ(payload.find("OLD"), std::string::npos);
    std::string input = jws.headerPart + "." + base::Base64URL(payload);
    EXPECT_TRUE(verifyJWS(c.card->IdentificationCert(), c.alg, input, jws.signature));

    const Json& jwk = jws.header["jwk"];
    EXPECT_EQ(jws.header["alg"], c.alg);
    X509* cert = c.card->IdentificationCert();
    std::string der = certDER(cert);
    // x5c holds the certificate's DER in standard base64. x5t#S256 is the base64url SHA-256 of
    // that DER, and kid is the serial number in decimal.
    EXPECT_EQ(jwk["x5c"], Json::array({base::Base64Std(der)}));
    unsigned char h[32];
    EVP_Digest(der.data(), der.size(), h, nullptr, EVP_sha256(), nullptr);
    EXPECT_EQ(jwk["x5t#S256"], base::Base64URL(std::string(reinterpret_cast<char*>(h), 32)));
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    char* dec = BN_bn2dec(serial);
    EXPECT_EQ(jwk["kid"], dec);
    OPENSSL_free(dec);
    BN_free(serial);
    // The JWK's exp minus nbf is fixed at 825 * 86400 seconds.
    EXPECT_EQ(jwk["exp"].get<std::int64_t>() - jwk["nbf"].get<std::int64_t>(), 825 * 86400);
    EXPECT_EQ(jwk["use"], "sig");
    if (c.alg == "RS256") {
      EXPECT_EQ(jwk["kty"], "RSA");
      EXPECT_EQ(jwk["e"], "AQAB");
      // A 2048-bit modulus decodes to 256 bytes.
      EXPECT_EQ(base::DecodeBase64URL(jwk["n"].get<std::string>())->size(), 256u);
      // Pins the header bytes: members in sorted name order and no whitespace, both at the top and
      // inside jwk.
      EXPECT_THAT(jws.headerText, ::testing::MatchesRegex(
                                      R"(\{"alg":"RS256","jwk":\{"e":"AQAB","exp":[0-9]+,"kid":"[0-9]+","kty":"RSA",)"
                                      R"("n":"[-_A-Za-z0-9]+","nbf":[0-9]+,"use":"sig","x5c":\[".*"\],)"
                                      R"("x5t#S256":"[-_A-Za-z0-9]+"\}\})"));
    } else {
      EXPECT_EQ(jwk["kty"], "EC");
      EXPECT_EQ(jwk["crv"], c.crv);
      // Each EC coordinate is padded to the curve size: 48 bytes for P-384, 32 for P-256.
      EXPECT_EQ(base::DecodeBase64URL(jwk["x"].get<std::string>())->size(), c.coord);
      EXPECT_EQ(base::DecodeBase64URL(jwk["y"].get<std::string>())->size(), c.coord);
    }
  }
}

// A bundle of a few hundred kilobytes: long texts with characters to escape scattered at
// every offset, so that the payload is read, written and encoded in many pieces.
TEST_F(BundleTest, SignsALargeBundle) {
  // JSON escapes that must be decoded and re-encoded, HTML characters, and multi-byte characters.
  const std::string specials[] = {"\\\"", "\\\\", "<", ">", "&", "\\n", "\\u0001", "é", "—", "\\u2028", "\\u00e9"};
  std::string text;
  // Runs of 0 to 12 letters between specials shift each special to a new offset. The loop stops
  // once the text passes 300000 bytes.
  for (size_t i = 0; text.size() < 300000; ++i) {
    text.append(i % 13, static_cast<char>('a' + i % 26));
    text += specials[i % std::size(specials)];
  }
  // A 200001-byte plain string in the first entry, so the bundle holds both one long run and many
  // short escaped stretches.
  std::string bundle = R"({"resourceType":"Bundle","type":"collection","entry":[{"resource":{"data":")" +
                       std::string(200001, 'Q') + R"("}},{"resource":{"text":")" + text + R"("}}]})";
  auto signedBundle = signing::SignBundle(*ec, bundle, "1234567");
  ASSERT_TRUE(signedBundle) << signedBundle.error().Text();
  JWS jws = splitJWS(Json::parse(*signedBundle));
  std::string payload = referencePayload(*signedBundle);
  EXPECT_TRUE(verifyJWS(ec->IdentificationCert(), "ES384", jws.headerPart + "." + base::Base64URL(payload), jws.signature));
  // The entries keep their values through signing, whatever text is written for them.
  EXPECT_EQ(Json::parse(*signedBundle)["entry"], Json::parse(bundle)["entry"]);
}

TEST_F(BundleTest, SignatureElementReplacesTheOldOne) {
  auto signedBundle = signing::SignBundle(*ec, kMessageBundle, "1234567");
  ASSERT_TRUE(signedBundle);
  Json sig = Json::parse(*signedBundle)["signature"];
  // The old signature element is replaced whole, not merged, so its extra member is gone.
  EXPECT_FALSE(sig.contains("extra"));
  EXPECT_EQ(sig["type"], Json::parse(R"([{"code":"1.2.840.10065.1.12.1.1","system":"urn:iso-astm:E1762-95:2013"}])"));
  EXPECT_THAT(sig["when"].get<std::string>(),
              ::testing::MatchesRegex(R"(20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\.[0-9][0-9][0-9]\+0[12]:00)"));
  EXPECT_EQ(sig["who"]["type"], "Practitioner");
  // Generic JSON out: sorted keys, <>& escaped, numbers as doubles.
  EXPECT_EQ(signedBundle->find("{\"entry\":[{\"fullUrl\""), 0u);
  EXPECT_NE(signedBundle->find(R"(\u003cb\u003e\u0026\u003c/b\u003e \u2028 é)"), std::string::npos);
  // 1.0 is written 1 and 1e21 is written 1e+21.
  EXPECT_NE(signedBundle->find(R"("n":[1,1e+21,0.5,)"), std::string::npos);
}

TEST_F(BundleTest, SwitchesAttachedDumpAndChain) {
  std::string dump = tempPath("canonical"), chain = tempPath("chain.pem");
  // The chain file begins with a key file's PEM, then two certificates. Only its CERTIFICATE
  // blocks reach x5c, after the card's own certificate.
  std::ofstream(chain) << ReadFile(set.KeyPath(2)) << ReadFile(set.CAPath()) << ReadFile(set.CertPath(2));
  // All three switches are set for the first signing: an attached payload, a dump of the canonical
  // payload, and the extra chain.
  Env attached("JWS_ATTACHED", "1"), dumpTo("DUMP_CANONICAL", dump.c_str()), x5c("X5C_CHAIN_PEM", chain.c_str());
  auto signedBundle = signing::SignBundle(*rsa, kMessageBundle, "1234567");
  ASSERT_TRUE(signedBundle) << signedBundle.error().Text();
  JWS jws = splitJWS(Json::parse(*signedBundle));
  std::string payload = *base::DecodeBase64URL(jws.payloadPart);
  // When attached, the middle segment is the base64url payload and equals the reference canonical
  // form.
  EXPECT_EQ(payload, referencePayload(*signedBundle));
  EXPECT_EQ(ReadFile(dump), payload);
  // The dump file must not be writable by others.
  EXPECT_EQ(fs::status(dump).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_TRUE(verifyJWS(rsa->IdentificationCert(), "RS256", jws.headerPart + "." + jws.payloadPart, jws.signature));
  ASSERT_EQ(jws.header["jwk"]["x5c"].size(), 3u);  // the card's certificate, then the two CERTIFICATE blocks

  // A chain file that cannot be read leaves x5c with the card's certificate alone, and signing
  // still succeeds.
  Env missing("X5C_CHAIN_PEM", "/nonexistent/chain.pem");
  auto plain = signing::SignBundle(*rsa, kMessageBundle, "1234567");
  ASSERT_TRUE(plain);
  EXPECT_EQ(splitJWS(Json::parse(*plain)).header["jwk"]["x5c"].size(), 1u);
  fs::remove(dump);
  fs::remove(chain);
}

// Who signs, by bundle type and switches; signed with a stand-in for the card.
TEST_F(BundleTest, WhoRules) {
  // Returns 256 fixed bytes for any digest; only who is checked, not the signature.
  auto fake = [](std::string_view, pkcs::Hash) -> base::Result<std::string> { return std::string(256, 's'); };
  // A document bundle whose entries start with a non-object and a Patient, so the Composition
  // lookup must pass over both.
  auto doc = [](const std::string& composition) {
    return R"({"resourceType":"Bundle","type":"document","entry":["x",{"resource":{"resourceType":"Patient"}},)"
           R"({"resource":{"resourceType":"Composition",)" +
           composition + "}}]}";
  };
  const std::string hzjz(signing::kSystemHZJZ), oib(signing::kSystemOIB), mbo(signing::kSystemMBO);
  struct Case {
    const char* name;
    std::string bundle;
    const char *systemEnv, *fromCert;
    Json who;
  };
  const std::string tx = R"({"resourceType":"Bundle","type":"transaction"})";
  // For a non-document bundle, SIGNER_ID_SYSTEM picks the identifier system, and HZJZ is used when
  // it is unset or unknown. SIGNER_ID_FROM_CERT=1 takes the OIB from the certificate, whatever the
  // system. For a document, who is a reference chosen in this order: professional attester,
  // official attester, author. Empty or malformed attesters are skipped, as are Compositions that
  // name no one.
  const Case cases[] = {
      {"default HZJZ", tx, nullptr, nullptr,
       {{"identifier", {{"system", hzjz}, {"value", "7654321"}}}, {"type", "Practitioner"}}},
      {"OIB system", tx, "OIB", nullptr,
       {{"identifier", {{"system", oib}, {"value", "7654321"}}}, {"type", "Practitioner"}}},
      {"MBO system", tx, "MBO", "0", {{"identifier", {{"system", mbo}, {"value", "7654321"}}}, {"type", "Practitioner"}}},
      {"unknown system", tx, "XYZ", nullptr,
       {{"identifier", {{"system", hzjz}, {"value", "7654321"}}}, {"type", "Practitioner"}}},
      {"OIB from certificate", tx, "MBO", "1",
       {{"identifier", {{"system", oib}, {"value", "12345678901"}}}, {"type", "Practitioner"}}},
      {"professional before official",
       doc(R"("attester":[{"mode":"official","party":{"reference":"Practitioner/off"}},)"
           R"({"mode":"professional","party":{"reference":""}},"bad",)"
           R"({"mode":"professional","party":{"reference":"Practitioner/pro"}}],"author":[{"reference":"a"}])"),
       nullptr, "1", {{"reference", "Practitioner/pro"}}},
      {"official", doc(R"("attester":[{"mode":"official","party":{"reference":"Practitioner/off"}}])"), nullptr,
       nullptr, {{"reference", "Practitioner/off"}}},
      {"author", doc(R"("attester":[{"mode":"legal","party":{"reference":"x"}}],"author":[{"reference":"Practitioner/a"}])"),
       nullptr, nullptr, {{"reference", "Practitioner/a"}}},
      {"first Composition that names a signer",
       R"({"resourceType":"Bundle","type":"document","entry":[{"resource":{"resourceType":"Composition","author":[]}},)"
       R"({"resource":{"resourceType":"Observation","author":[{"reference":"Practitioner/obs"}]}},)"
       R"({"resource":{"resourceType":"Composition","author":[{"reference":"Practitioner/second"}]}}]})",
       nullptr, nullptr, {{"reference", "Practitioner/second"}}},
  };
  for (const auto& c : cases) {
    Env system("SIGNER_ID_SYSTEM", c.systemEnv), fromCert("SIGNER_ID_FROM_CERT", c.fromCert);
    auto out = signing::detail::SignBundleWith(rsa->IdentificationCert(), fake, c.bundle, "7654321", kTimestamp);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    EXPECT_EQ(Json::parse(*out)["signature"]["who"], c.who) << c.name;
  }
  // A document with no usable attester or author fails rather than signing without who.
  auto none = signing::detail::SignBundleWith(rsa->IdentificationCert(), fake, doc(R"("author":[])"), "1", kTimestamp);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "hr-document Bundle nema attester.party.reference za signature.who");
}

TEST_F(BundleTest, SignatureTimeInZagreb) {
  using namespace std::chrono;
  // 96 bytes: the raw length an ES384 signature must have.
  auto fake = [](std::string_view, pkcs::Hash) -> base::Result<std::string> { return std::string(96, '\1'); };
  struct Case {
    sys_time<milliseconds> utc;
    const char* want;
  };
  // The signer's offset is +01:00 in winter and +02:00 in summer. The last case crosses into the
  // next day and year once the offset is added.
  const Case cases[] = {
      {sys_days{year{2026} / 3 / 1} + 8h + 5min + 3s + 7ms, "2026-03-01T09:05:03.007+01:00"},
      {sys_days{year{2026} / 7 / 1} + 7h + 5min + 3s + 7ms, "2026-07-01T09:05:03.007+02:00"},
      {sys_days{year{2026} / 12 / 31} + 23h + 59min + 59s + 999ms, "2027-01-01T00:59:59.999+01:00"},
  };
  for (const auto& c : cases) {
    auto out = signing::detail::SignBundleWith(ec->IdentificationCert(), fake, R"({"type":"message"})", "1", c.utc);
    ASSERT_TRUE(out);
    EXPECT_EQ(Json::parse(*out)["signature"]["when"], c.want);
  }
}

TEST_F(BundleTest, Failures) {
  // A P-521 signature's components do not fit the 48-byte raw form, and the Ed25519 key type is
  // refused outright.
  auto p521 = card("P521 key");
  auto ed = card("Ed key");
  struct Case {
    pkcs::Card* card;
    std::string bundle;
    std::string want;  // a regular expression
  };
  // Parse errors are worded as a generic JSON reader words them: truncated input, a top level that
  // is not an object, and a number beyond double range.
  const Case cases[] = {
      {rsa.get(), "{", "unmarshal bundle: unexpected end of JSON input"},
      {rsa.get(), "[1]", "unmarshal bundle: .*array.*"},
      {rsa.get(), "{\"n\":1e999}", "unmarshal bundle: json: number out of range"},
      {ed.get(), "{}", "nepodržani tip ključa: ED25519"},
      {p521.get(), "{}",
       R"(ECDSA sig format nije ni raw \(96B\) ni DER \(got 1[34][0-9] bytes\): komponenta > 48 bytes)"},
  };
  for (const auto& c : cases) {
    auto out = signing::SignBundle(*c.card, c.bundle, "1");
    ASSERT_FALSE(out) << c.want;
    EXPECT_THAT(out.error().Text(), ::testing::MatchesRegex(c.want));
  }
  // Signing with a closed card fails at sign init, and the module's error text is passed through.
  ec->Close();
  auto closed = signing::SignBundle(*ec, "{}", "1");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "pkcs11 sign: SignInit: pkcs11: 0xB3: CKR_SESSION_HANDLE_INVALID");
}

TEST(DerToRawECDSA, PadsShortComponentsAndRefusesLongOnes) {
  auto der = [](const std::string& r, const std::string& s) {
    // Hand-built DER with one-byte lengths, so each part must stay under 128 bytes.
    auto integer = [](const std::string& v) { return std::string("\x02", 1) + char(v.size()) + v; };
    std::string body = integer(r) + integer(s);
    return std::string("\x30", 1) + char(body.size()) + body;
  };
  // For r = 01 02, the 48-byte raw form is 46 zeros then 01 02. For s = 00 80, the 00 sign byte is
  // dropped, giving 47 zeros then 80. Bytes after the SEQUENCE are ignored.
  auto raw = signing::derToRawECDSA(der("\x01\x02", std::string("\x00\x80", 2)) + "trailing", 48);
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, std::string(46, '\0') + "\x01\x02" + std::string(47, '\0') + "\x80");

  // A 49-byte r whose first byte is the 00 sign byte still fits in 48.
  auto full = signing::derToRawECDSA(der(std::string("\x00", 1) + std::string(48, '\xff'), std::string(48, '\x7f')), 48);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, std::string(48, '\xff') + std::string(48, '\x7f'));

  // And back: the card signer's DER of a raw signature converts to the same raw bytes.
  std::string rs = std::string(20, '\0') + std::string(28, '\x9c') + std::string(48, '\x01');
  // Here r has 20 leading zero bytes that DER encoding drops; converting back must restore them.
  auto back = signing::derToRawECDSA(*pkcs::RawToDERECDSA(rs), 48);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rs);

  // 49 significant bytes are refused, and so is text that is not DER.
  auto tooLong = signing::derToRawECDSA(der(std::string(49, '\x01'), "\x01"), 48);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Text(), "komponenta > 48 bytes");
  EXPECT_FALSE(signing::derToRawECDSA("not DER", 48));
}

}  // namespace

namespace {

// A token whose certificate is of another key: its signature would not verify against the
// certificate in x5c, so no bundle comes out and nothing is written.
TEST(CardBundleCheck, AKeyAndACertificateThatDoNotBelongTogetherSignNothing) {
  // A token set whose certificates belong to other keys, one EC and one RSA.
  pkcs::testing::TokenSet::Get("othercert", {"Other P384=p384,othercert", "Other RSA=rsa2048,othercert"}).Use();
  auto first = pkcs::OpenSlot(pkcs::testing::kModule, kPin, "Other P384");
  ASSERT_TRUE(first) << first.error().Text();
  auto second = (*first)->OpenAdditionalSlot("Other RSA", kPin);
  ASSERT_TRUE(second) << second.error().Text();
  const std::string want = "JWS potpis se ne može provjeriti certifikatom iz x5c — ključ i certifikat kartice nisu par";
  // Every entry point checks the signature against x5c before handing anything out. The piecewise
  // one must not call write even once.
  for (auto* card : {first->get(), second->get()}) {
    auto whole = signing::SignBundle(*card, kMessageBundle, "1234567");
    ASSERT_FALSE(whole);
    EXPECT_EQ(whole.error().Text(), want);
    auto owned = signing::SignOwnedBundle(*card, kMessageBundle, "1234567");
    ASSERT_FALSE(owned);
    EXPECT_EQ(owned.error().Text(), want);
    bool written = false;
    auto pieces = signing::SignBundleTo(*card, kMessageBundle, "1234567", [&](std::string_view) { written = true; });
    ASSERT_FALSE(pieces);
    EXPECT_EQ(pieces.error().Text(), want);
    EXPECT_FALSE(written);
  }
  (*second)->Close();
  (*first)->Close();
}

// A job that has ended signs nothing: not even the bundle's canonical form is made.
TEST_F(BundleTest, NothingIsSignedForAnEndedJob) {
  // The context is cancelled before the WaitScope opens, so SignBundle fails with context canceled
  // and returns no bundle.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  pkcs::WaitScope scope(ctx);
  auto out = signing::SignBundle(*ec, kMessageBundle, "1234567");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Text(), "potpis karticom nije napravljen: context canceled");
}

}  // namespace
