// "cezih.document.send" in mock mode with the card signer on a SoftHSM P-384 signing token,
// for a ready document of 20 kB, 2 MB and 20 MB: the whole job, and its steps: building the
// provide bundle around the signed document, the two signatures, and the (mock) post. The
// card's own signature and the floor (base64 of the document and SHA-384 over both signing
// inputs) are measured alone; the job against them, and the peak memory growth of one 20 MB
// send, are printed at the end.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <memory>

#include "document_send.h"
#include "proc_status.h"
#include "base/json.h"
#include "base/text.h"
#include "cezih/client.h"
#include "iti65/iti65.h"
#include "jobs/handler.h"
#include "logger/logger.h"
#include "pkcs/pkcs.h"
#include "pkcs/testing/testcard.h"
#include "ratio_report.h"
#include "signers.h"

namespace {

using nlohmann::json;

struct Fixture {
  pkcs::testing::TokenSet set;
  std::shared_ptr<pkcs::Card> iden, sign;
  std::shared_ptr<cezih::BundleSigner> signer;
  jobs::Handler handler;
  std::map<int64_t, std::string> documents;

  Fixture() {
    logger::SetLevel("warn");  // the job's two info lines per send would flood the report
    set = pkcs::testing::TokenSet::Get("bench-docs", {"Iden RSA=rsa2048", "Sign P384=p384"});
    set.Use();
    iden = *pkcs::Open(pkcs::testing::kModule, pkcs::testing::kPin);
    sign = *iden->OpenSignWithPIN(pkcs::testing::kPin);
    signer = std::make_shared<bridge::CardSigner>(sign);
    handler = jobs::New(cezih::New("", "", "", "https://certws2.cezih.hr:8443", true), iden);
    handler.CardSigner = signer;
  }
  ~Fixture() {
    sign->Close();
    iden->Close();
  }
  const std::string& ready(int64_t kB) {
    auto& d = documents[kB];
    if (d.empty()) d = bench::ReadyDocument(static_cast<size_t>(kB) * 1024);
    return d;
  }
  json params(int64_t kB) {
    return {{"patient_mbo", "123456789"}, {"practitioner_hzjz", "7654321"}, {"organization_hzzo", "999001"},
            {"encounter_id", "enc-1"},    {"condition_global_id", "case-1"}, {"document_type_code", "011"},
            {"document_bundle_json", ready(kB)}};
  }
  iti65::Options outer(std::string inner) {
    return {.PatientMBO = "123456789", .PractitionerHZJZ = "7654321", .OrgHZZO = "999001", .EncounterID = "enc-1",
            .ConditionGlobalID = "case-1", .DocumentTypeCode = "011", .PracticeSettingCode = "1060000",
            .InnerDocument = std::move(inner), .MasterIdentifierOID = "1.2.3.2"};
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void label(benchmark::State& state, size_t bytes) {
  state.SetLabel(std::to_string(bytes / 1024) + " kB document");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// From the job to its response, as the hub link calls the dispatcher.
void BM_Job(benchmark::State& state) {
  auto& f = fx();
  json params = f.params(state.range(0));
  for (auto _ : state) {
    auto r = f.handler.Handle(base::Context::Background(), "cezih.document.send", params, std::nullopt);
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  label(state, f.ready(state.range(0)).size());
}

void BM_SignInner(benchmark::State& state) {
  auto& f = fx();
  const std::string& ready = f.ready(state.range(0));
  for (auto _ : state) {
    auto r = f.signer->SignBundle(ready, "7654321");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  label(state, ready.size());
}

// The provide bundle around the signed document (base64 and serialization included).
void BM_BuildOuter(benchmark::State& state) {
  auto& f = fx();
  const std::string inner = *f.signer->SignBundle(f.ready(state.range(0)), "7654321");
  for (auto _ : state) {
    auto r = iti65::BuildBundle(f.outer(inner));
    benchmark::DoNotOptimize(r);
  }
  label(state, inner.size());
}

void BM_SignOuter(benchmark::State& state) {
  auto& f = fx();
  const std::string outer = *iti65::BuildBundle(f.outer(*f.signer->SignBundle(f.ready(state.range(0)), "7654321")));
  for (auto _ : state) {
    auto r = f.signer->SignBundle(outer, "7654321");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r);
  }
  label(state, outer.size());
}

// The post in mock mode: the mock answer. The job hands its bundle over; the mock reads
// none of it, so an empty one stands in and the loop times the answer, not a copy.
void BM_PostMock(benchmark::State& state) {
  auto& f = fx();
  const std::string signedOuter =
      *f.signer->SignBundle(*iti65::BuildBundle(f.outer(*f.signer->SignBundle(f.ready(state.range(0)), "7654321"))), "7654321");
  for (auto _ : state) {
    auto r = f.handler.Cezih->PostClinicalDocument(base::Context::Background(), std::string());
    benchmark::DoNotOptimize(r);
  }
  label(state, signedOuter.size());
}

// The floor of a send (document_send.h).
void BM_Floor(benchmark::State& state) {
  const std::string& ready = fx().ready(state.range(0));
  bench::SendFloor floor(ready);
  for (auto _ : state) floor.Run();
  label(state, ready.size());
}

// One P-384 signature on the SoftHSM token, alone.
void BM_CardSign(benchmark::State& state) {
  auto signer = fx().sign->NewSigner();
  std::string digest(48, '\x11');
  for (auto _ : state) {
    auto sig = signer.Sign(digest, pkcs::Hash::SHA384);
    if (!sig) state.SkipWithError(sig.error().Text().c_str());
    benchmark::DoNotOptimize(sig);
  }
}

const std::vector<int64_t> kSizes = {20, 2048, 20480};

BENCHMARK(BM_Job)->ArgsProduct({kSizes})->ArgName("kB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->ArgsProduct({kSizes})->ArgName("kB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildOuter)->ArgsProduct({kSizes})->ArgName("kB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignInner)->ArgsProduct({kSizes})->ArgName("kB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SignOuter)->ArgsProduct({kSizes})->ArgName("kB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PostMock)->ArgsProduct({kSizes})->ArgName("kB")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CardSign)->Unit(benchmark::kMillisecond);

// The peak resident memory that one send of a `kB` document adds, over the process as it
// stood before (the job's parameters already in memory).
void peakGrowth(int64_t kB) {
  auto& f = fx();
  json params = f.params(kB);
  malloc_trim(0);
  size_t before = static_cast<size_t>(bench::ProcStatus("VmRSS")) * 1024;
  bench::ResetPeak();
  auto r = f.handler.Handle(base::Context::Background(), "cezih.document.send", params, std::nullopt);
  size_t peak = static_cast<size_t>(bench::ProcStatus("VmHWM")) * 1024;
  double doc = static_cast<double>(f.ready(kB).size());
  double growth = peak > before ? static_cast<double>(peak - before) : 0;
  std::printf("peak memory growth of one %lld kB send: %.1f MiB = %.2fx the document (target <= 4x)%s\n",
              static_cast<long long>(kB), growth / 1048576, growth / doc, r ? "" : " (the job failed)");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fx().ready(20480);
  // First, before the benchmarks leave freed memory in the process's heap.
  peakGrowth(20480);
  bench::RatioReporter report;
  benchmark::RunSpecifiedBenchmarks(&report);
  std::printf("\nThe whole job against the floor plus two card signatures:\n");
  double card = report.Seconds("BM_CardSign");
  for (int64_t kB : kSizes) {
    std::string arg = "/kB:" + std::to_string(kB);
    report.Ratio(std::to_string(kB) + " kB document", report.Seconds("BM_Job" + arg),
                 report.Seconds("BM_Floor" + arg) + 2 * card, 1.5);
  }
  benchmark::Shutdown();
  return 0;
}
