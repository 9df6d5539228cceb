// signing::SignBundle on a 20 kB and a 200 kB bundle: the work outside the card (parse,
// canonicalize, serialize, hash), the card's own signature on SoftHSM, and the whole.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "base/json.h"
#include "base/text.h"
#include "pkcs/pkcs.h"
#include "pkcs/testing/testcard.h"
#include "signing/bundle_internal.h"
#include "signing/signing.h"

namespace {

using nlohmann::json;

// A FHIR message bundle of about `bytes` bytes: observations with codes, quantities and text.
std::string makeBundle(size_t bytes) {
  json entries = json::array();
  json bundle = {{"resourceType", "Bundle"}, {"type", "message"}, {"id", "bench"}, {"timestamp", "2026-10-13T09:00:00+02:00"}};
  // Sizes are checked every 20 entries, which keeps the setup short.
  for (int i = 0; i % 20 != 0 || base::json::Marshal(bundle).size() < bytes; ++i) {
    bundle["entry"].push_back(json(
        {{"fullUrl", "urn:uuid:" + base::NewUUID()},
         {"resource",
          {{"resourceType", "Observation"},
           {"id", std::to_string(i)},
           {"status", "final"},
           {"code", {{"coding", json::array({{{"system", "http://loinc.org"}, {"code", "8867-4"}, {"display", "Puls"}}})}}},
           {"valueQuantity", {{"value", 72.5 + i * 0.1}, {"unit", "/min"}, {"code", 1e-7 * i}}},
           {"note", json::array({{{"text", "Pacijent Ana Anić — kontrola <" + std::to_string(i) + ">"}}})},
           {"meta", {{"profile", json::array({"http://fhir.cezih.hr/specifikacije/StructureDefinition/obs"})}}}}}}));
  }
  return base::json::Marshal(bundle);
}

struct Cards {
  pkcs::testing::TokenSet set;
  std::shared_ptr<pkcs::Card> rsa, ec;
  std::string small = makeBundle(20 * 1024), large = makeBundle(200 * 1024);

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
  const std::string& bundle(int64_t size) { return size == 20 ? small : large; }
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

BENCHMARK(BM_OutsideCard)->ArgsProduct({{20, 200}, {0, 1}})->ArgNames({"kB", "key"})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardSign)->Arg(0)->Arg(1)->ArgName("key")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignBundle)->ArgsProduct({{20, 200}, {0, 1}})->ArgNames({"kB", "key"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
