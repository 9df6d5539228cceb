// Signed outputs over a range of bundles, to show that a change to the signing or bundle
// code changes no output byte: `sign_bundle_golden write DIR` records them, `check DIR`
// compares a later build with the record. Message and document bundles of 20 kB to 20 MB,
// the provide bundle around each signed document, RSA and P-384 SoftHSM cards, a fixed
// time. An RSA signature is deterministic and recorded whole; an ECDSA signature is random,
// so the P-384 rows record the digest of the signing input (header and payload) and stand a
// fixed r||s in for the card's signature in the output.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>

#include <openssl/evp.h>

#include "base/json.h"
#include "base/text.h"
#include "document_send.h"
#include "iti65/iti65.h"
#include "pkcs/pkcs.h"
#include "pkcs/testing/testcard.h"
#include "signing/bundle_internal.h"
#include "signing/jcs.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A version-4-shaped UUID from a counter, so that inputs are the same in every run.
std::string fixedUUID(std::uint64_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>((n >> 16) & 0xFFFFFFFFull),
                static_cast<unsigned long long>(n * 2654435761u & 0xFFFFFFFFFFFFull));
  return buf;
}

// Pseudo-random bytes (a PDF or a scan stands for them).
std::string fixedBytes(size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {k[c >> 4], k[c & 15]};
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex(std::string_view(reinterpret_cast<char*>(md), n));
}

// Observations with every kind of value a reader and the two writers treat apart: numbers
// of each form, escapes, <>&, U+2028, text beyond the BMP, names that sort apart in UTF-16.
json observation(std::uint64_t i) {
  return {{"fullUrl", "urn:uuid:" + fixedUUID(i)},
          {"resource",
           {{"resourceType", "Observation"},
            {"id", std::to_string(i)},
            {"status", "final"},
            {"code", {{"coding", json::array({{{"system", "http://loinc.org"}, {"code", "8867-4"}, {"display", "Puls"}}})}}},
            {"valueQuantity", {{"value", 72.5 + static_cast<double>(i) * 0.1}, {"unit", "/min"}, {"code", 1e-7 * static_cast<double>(i)}}},
            {"component", json::array({1e21, -0.0, 100.0, 0.000001, 123456789012345678.0, -3, i})},
            {"note", json::array({{{"text", "Pacijent Ana Anić — kontrola <" + std::to_string(i) + "> & \"navodnici\"\n\t\\ \u2028 😀"}}})},
            {"\xEF\xBC\xA1", "fullwidth"},
            {"\xF0\x9F\x98\x80", "emoji name"},
            {"meta", {{"profile", json::array({"http://fhir.cezih.hr/specifikacije/StructureDefinition/obs"})}}}}}};
}

std::string messageBundle(size_t bytes, bool ascii) {
  json bundle = {{"resourceType", "Bundle"}, {"type", "message"}, {"id", "golden"}, {"timestamp", "2026-10-13T09:00:00+02:00"},
                 {"signature", {{"data", "OLD"}, {"extra", true}}}};
  size_t size = bundle.dump().size();
  for (std::uint64_t i = 0; size < bytes; ++i) {
    json e = observation(i);
    size += e.dump(-1, ' ', ascii).size() + 1;
    bundle["entry"].push_back(std::move(e));
  }
  return bundle.dump(-1, ' ', ascii);
}

// A FHIR document: the built one with its identifiers and times fixed, and either further
// observations or one attachment of base64 bytes to reach `bytes`.
std::string documentBundle(size_t bytes, bool attachment) {
  json doc = json::parse(*iti65::BuildDocumentBundle(bench::DocumentOptions("Nalaz <i>&</i>")));
  doc["id"] = fixedUUID(1);
  doc["timestamp"] = "2026-03-01T08:05:03Z";
  std::uint64_t n = 100;
  std::map<std::string, std::string> urls;
  for (auto& e : doc["entry"]) urls[e["fullUrl"]] = "urn:uuid:" + fixedUUID(n++);
  std::string text = doc.dump();
  for (const auto& [from, to] : urls)
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  doc = json::parse(text);
  doc["entry"][0]["resource"]["date"] = "2026-03-01T08:05:03Z";
  doc["entry"][1]["resource"]["period"] = {{"start", "2026-03-01T08:05:03Z"}, {"end", "2026-03-01T09:05:03Z"}};
  size_t size = doc.dump().size();
  if (attachment) {
    json media = {{"fullUrl", "urn:uuid:" + fixedUUID(999)},
                  {"resource", {{"resourceType", "Binary"}, {"contentType", "application/pdf"}, {"data", ""}}}};
    size_t room = bytes > size + 200 ? bytes - size - 200 : 0;
    std::string data;
    base::AppendBase64Std(data, fixedBytes(room / 4 * 3, bytes));
    media["resource"]["data"] = std::move(data);
    doc["entry"].push_back(std::move(media));
    return doc.dump();
  }
  for (std::uint64_t i = 1000; size < bytes; ++i) {
    json e = observation(i);
    size += e.dump().size() + 1;
    doc["entry"].push_back(std::move(e));
  }
  return doc.dump();
}

// The provide bundle around a signed document, its UUIDs and clock readings fixed.
std::string provideBundle(const std::string& signedDocument) {
  std::string text = *iti65::BuildBundle({.PatientMBO = "123456789", .PatientDisplay = "Ana Anić",
                                          .PractitionerHZJZ = "7654321", .PractitionerDisplay = "Dr. <Ivo>",
                                          .OrgHZZO = "999001", .OrgDisplay = "Ordinacija & co",
                                          .EncounterID = "enc-1", .ConditionGlobalID = "case-1",
                                          .DocumentTypeCode = "011", .DocumentTypeDisplay = "Nalaz",
                                          .PracticeSettingCode = "1060000", .InnerDocument = signedDocument,
                                          .MasterIdentifierOID = "1.2.3.2", .RelatesToIdentifier = "urn:oid:1.2.3.0"});
  // UUIDs and date-times stand only outside the document's base64, which holds neither '-' nor ':'.
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  std::map<std::string, std::string> uuids;
  std::uint64_t n = 500;
  for (size_t i = 0; i + 36 <= text.size(); ++i) {
    if (text.compare(i, 9, "urn:uuid:") != 0) continue;
    std::string u = text.substr(i + 9, 36);
    bool ok = u.size() == 36 && u[8] == '-' && u[13] == '-' && u[18] == '-' && u[23] == '-';
    for (size_t k = 0; ok && k < 36; ++k) ok = k == 8 || k == 13 || k == 18 || k == 23 || isHex(u[k]);
    if (!ok) continue;
    auto [it, fresh] = uuids.emplace(u, fixedUUID(n));
    if (fresh) ++n;
    text.replace(i + 9, 36, it->second);
  }
  const std::string pattern = "dddd-dd-ddTdd:dd:dd+00:00";
  for (size_t i = 0; i + pattern.size() <= text.size(); ++i) {
    bool ok = true;
    for (size_t k = 0; ok && k < pattern.size(); ++k)
      ok = pattern[k] == 'd' ? isDigit(text[i + k]) : text[i + k] == pattern[k];
    if (ok) text.replace(i, pattern.size(), "2026-03-01T08:05:03+00:00");
  }
  return text;
}

struct Card {
  std::string name;
  std::shared_ptr<pkcs::Card> card;
  bool ec;
};

const auto kWhen = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours{8} +
                   std::chrono::minutes{5} + std::chrono::seconds{3} + std::chrono::milliseconds{7};

// The signed bundle and, for P-384, the digest the card was given.
std::pair<std::string, std::string> sign(const Card& c, const std::string& bundle) {
  auto signer = c.card->NewSigner();
  std::string digest;
  auto fn = [&](std::string_view d, pkcs::Hash h) -> base::Result<std::string> {
    digest = d;
    auto sig = signer.Sign(d, h);
    if (!sig || !c.ec) return sig;
    std::string fixed = std::string(d) + std::string(d);  // 96 bytes in place of the random r||s
    return fixed;
  };
  auto out = signing::detail::SignBundleWith(c.card->IdentificationCert(), fn, bundle, "1234567", kWhen);
  if (!out) {
    std::cerr << "sign failed: " << out.error().Text() << "\n";
    std::exit(2);
  }
  return {std::move(*out), c.ec ? hex(digest) : ""};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string(argv[1]) != "write" && std::string(argv[1]) != "check")) {
    std::cerr << "usage: sign_bundle_golden write|check DIR\n";
    return 2;
  }
  const bool write = std::string(argv[1]) == "write";
  const fs::path dir = argv[2];
  fs::create_directories(dir);

  auto set = pkcs::testing::TokenSet::Get("golden", {"Iden RSA=rsa2048", "Sign P384=p384"});
  set.Use();
  auto rsa = *pkcs::Open(pkcs::testing::kModule, pkcs::testing::kPin);
  auto ec = *rsa->OpenSignWithPIN(pkcs::testing::kPin);
  const std::vector<Card> cards = {{"rsa", rsa, false}, {"p384", ec, true}};

  int failures = 0, rows = 0;
  // Small outputs are kept whole for a diff; every output's SHA-256 is compared.
  auto record = [&](const std::string& name, const std::string& text) {
    ++rows;
    const fs::path sum = dir / (name + ".sha256"), whole = dir / name;
    std::string h = sha256Hex(text);
    if (write) {
      std::ofstream(sum) << h << "\n";
      if (text.size() <= 4 * 1024 * 1024) std::ofstream(whole, std::ios::binary) << text;
      return;
    }
    std::string want = pkcs::testing::ReadFile(sum.string());
    if (want != h + "\n") {
      ++failures;
      std::cout << "DIFFERS " << name << " (" << text.size() << " bytes)\n";
      if (text.size() <= 4 * 1024 * 1024) std::ofstream(dir / (name + ".now"), std::ios::binary) << text;
    }
  };
  auto signBoth = [&](const std::string& name, const std::string& bundle) {
    record(name + ".jcs", signing::jcs::Transform(bundle).value_or("failed"));
    for (const auto& c : cards) {
      auto [out, digest] = sign(c, bundle);
      record(name + "." + c.name + ".json", out);
      if (c.ec) record(name + "." + c.name + ".digest", digest);
    }
  };

  struct Size {
    const char* name;
    size_t bytes;
  };
  const std::vector<Size> sizes = {{"20k", 20 * 1000}, {"200k", 200 * 1000}, {"2m", 2 * 1000 * 1000}, {"20m", 20 * 1000 * 1000}};
  for (const auto& s : sizes) {
    signBoth(std::string("message-") + s.name, messageBundle(s.bytes, false));
    signBoth(std::string("document-entries-") + s.name, documentBundle(s.bytes, false));
    std::string pdf = documentBundle(s.bytes, true);
    signBoth(std::string("document-pdf-") + s.name, pdf);
    // The send path: the document signed by the card, the provide bundle around it, signed.
    std::string provide = provideBundle(sign(cards[0], pdf).first);
    record(std::string("provide-") + s.name + ".unsigned.json", provide);
    signBoth(std::string("provide-") + s.name, provide);
  }
  signBoth("message-ascii-escaped-200k", messageBundle(200 * 1000, true));
  signBoth("message-pretty", json::parse(messageBundle(30 * 1000, false)).dump(2));
  {
    setenv("JWS_ATTACHED", "1", 1);
    setenv("SIGNER_ID_SYSTEM", "OIB", 1);
    setenv("X5C_CHAIN_PEM", set.CAPath().c_str(), 1);
    signBoth("message-attached-oib-chain-200k", messageBundle(200 * 1000, false));
    unsetenv("JWS_ATTACHED");
    unsetenv("SIGNER_ID_SYSTEM");
    unsetenv("X5C_CHAIN_PEM");
  }
  ec->Close();
  rsa->Close();
  std::cout << (write ? "wrote " : "checked ") << rows << " outputs in " << dir << ", " << failures << " differ\n";
  return failures == 0 ? 0 : 1;
}
