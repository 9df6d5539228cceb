// signing::SignBundle on bundles of 20 kB to 20 MB: the work outside the card (parse,
// canonicalize, serialize, hash) beside its floor (base64url of the bundle and the hash of
// that signing input, the least any signature of it needs), the card's own signature on
// SoftHSM, the whole, and the RFC 8785 form alone. Ratios against the floor are printed at
// the end, measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include <openssl/evp.h>

#include "base/json.h"
#include "base/text.h"
#include "pkcs/pkcs.h"
#include "pkcs/testing/testcard.h"
#include "ratio_report.h"
#include "signing/bundle_internal.h"
#include "signing/jcs.h"
#include "signing/jsondoc.h"
#include "signing/signing.h"

namespace {

using nlohmann::json;

// A FHIR message bundle of about `bytes` bytes: observations with codes, quantities and text.
std::string makeBundle(size_t bytes) {
  json bundle = {{"resourceType", "Bundle"}, {"type", "message"}, {"id", "bench"}, {"timestamp", "2026-10-13T09:00:00+02:00"}};
  // The size grows by each entry and the comma before it.
  for (size_t size = base::json::Marshal(bundle).size(), i = 0; size < bytes; ++i) {
    json entry(
        {{"fullUrl", "urn:uuid:" + base::NewUUID()},
         {"resource",
          {{"resourceType", "Observation"},
           {"id", std::to_string(i)},
           {"status", "final"},
           {"code", {{"coding", json::array({{{"system", "http://loinc.org"}, {"code", "8867-4"}, {"display", "Puls"}}})}}},
           {"valueQuantity", {{"value", 72.5 + static_cast<double>(i) * 0.1}, {"unit", "/min"}, {"code", 1e-7 * static_cast<double>(i)}}},
           {"note", json::array({{{"text", "Pacijent Ana Anić — kontrola <" + std::to_string(i) + ">"}}})},
           {"meta", {{"profile", json::array({"http://fhir.cezih.hr/specifikacije/StructureDefinition/obs"})}}}}}});
    size += base::json::Marshal(entry).size() + 1;
    bundle["entry"].push_back(std::move(entry));
  }
  return base::json::Marshal(bundle);
}

struct Cards {
  pkcs::testing::TokenSet set;
  std::shared_ptr<pkcs::Card> rsa, ec;
  std::map<int64_t, std::string> bundles;

  Cards() {
    set = pkcs::testing::TokenSet::Get("bench", {"Iden RSA=rsa2048", "Sign P384=p384"});
    set.Use();
    rsa = *pkcs::Open(pkcs::testing::kModule, pkcs::testing::kPin);
    ec = *rsa->OpenSignWithPIN(pkcs::testing::kPin);
  }
  ~Cards() {
    ec->Close();
    rsa->Close();
  }
  pkcs::Card& card(int64_t kind) { return kind == 0 ? *rsa : *ec; }
  const std::string& bundle(int64_t kB) {
    auto& b = bundles[kB];
    if (b.empty()) b = makeBundle(static_cast<size_t>(kB) * 1024);
    return b;
  }
};

Cards& cards() {
  static Cards c;
  return c;
}

const char* kindName(int64_t kind) { return kind == 0 ? "RSA-2048" : "P-384"; }

// Everything SignBundle does except the card's signature, which returns at once.
void BM_OutsideCard(benchmark::State& state) {
  auto& c = cards();
  X509* cert = c.card(state.range(1)).IdentificationCert();
  const std::string& bundle = c.bundle(state.range(0));
  std::string fixed(state.range(1) == 0 ? 256 : 96, '\x5a');
  auto sign = [&](std::string_view, pkcs::Hash) -> base::Result<std::string> { return fixed; };
  for (auto _ : state) {
    auto out = signing::detail::SignBundleWith(cert, sign, bundle, "1234567", std::chrono::system_clock::now());
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(kindName(state.range(1)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle.size()));
}

// The floor of the same: base64url of the bundle, and the key's hash over that text.
void BM_Floor(benchmark::State& state) {
  const std::string& bundle = cards().bundle(state.range(0));
  const EVP_MD* md = state.range(1) == 0 ? EVP_sha256() : EVP_sha384();
  std::string encoded;
  for (auto _ : state) {
    encoded.clear();
    base::AppendBase64URL(encoded, bundle);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(encoded.data(), encoded.size(), out, &n, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(kindName(state.range(1)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle.size()));
}

// The card's own signature over a digest.
void BM_CardSign(benchmark::State& state) {
  auto signer = cards().card(state.range(0)).NewSigner();
  std::string digest(state.range(0) == 0 ? 32 : 48, '\x11');
  auto hash = state.range(0) == 0 ? pkcs::Hash::SHA256 : pkcs::Hash::SHA384;
  for (auto _ : state) {
    auto sig = signer.Sign(digest, hash);
    if (!sig) state.SkipWithError(sig.error().Text().c_str());
    benchmark::DoNotOptimize(sig);
  }
  state.SetLabel(kindName(state.range(0)));
}

void BM_SignBundle(benchmark::State& state) {
  auto& c = cards();
  pkcs::Card& card = c.card(state.range(1));
  const std::string& bundle = c.bundle(state.range(0));
  for (auto _ : state) {
    auto out = signing::SignBundle(card, bundle, "1234567");
    if (!out) state.SkipWithError(out.error().Text().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetLabel(kindName(state.range(1)));
}

// The RFC 8785 form alone, from the bundle's text.
void BM_JCS(benchmark::State& state) {
  const std::string& bundle = cards().bundle(state.range(0));
  for (auto _ : state) {
    auto out = signing::jcs::Transform(bundle);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle.size()));
}

// The one-pass reading alone, as SignBundle reads, the larger part of the work outside the card.
void BM_Parse(benchmark::State& state) {
  const std::string& bundle = cards().bundle(state.range(0));
  for (auto _ : state) {
    auto doc = signing::jsondoc::Document::Parse(bundle, signing::detail::kBundleWholeTo);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bundle.size()));
}
BENCHMARK(BM_Parse)->Arg(200)->Arg(2048)->ArgName("kB")->Unit(benchmark::kMicrosecond);

const std::vector<int64_t> kSizes = {20, 200, 2048, 20480};
const std::vector<int64_t> kJCSSizes = {20, 200, 2048, 5120};

BENCHMARK(BM_Floor)->ArgsProduct({kSizes, {0, 1}})->ArgNames({"kB", "key"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OutsideCard)->ArgsProduct({kSizes, {0, 1}})->ArgNames({"kB", "key"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardSign)->Arg(0)->Arg(1)->ArgName("key")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignBundle)->ArgsProduct({{20, 200}, {0, 1}})->ArgNames({"kB", "key"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JCS)->ArgsProduct({kJCSSizes})->ArgNames({"kB"})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter report;
  benchmark::RunSpecifiedBenchmarks(&report);
  std::printf("\nSignBundle outside the card against its floor (base64url + hash of the signing input):\n");
  for (int64_t key : {0, 1}) {
    for (int64_t kB : kSizes) {
      std::string args = "/kB:" + std::to_string(kB) + "/key:" + std::to_string(key);
      report.Ratio(std::string(kindName(key)) + " " + std::to_string(kB) + " kB", report.Seconds("BM_OutsideCard" + args),
                   report.Seconds("BM_Floor" + args), 2.5);
    }
  }
  std::printf("\nRFC 8785 form alone (target >= 300 MB/s):\n");
  for (int64_t kB : kJCSSizes) {
    double s = report.Seconds("BM_JCS/kB:" + std::to_string(kB));
    if (!std::isnan(s))
      std::printf("%6lld kB  %8.1f MB/s\n", static_cast<long long>(kB),
                  static_cast<double>(cards().bundle(kB).size()) / s / 1e6);
  }
  benchmark::Shutdown();
  return 0;
}
