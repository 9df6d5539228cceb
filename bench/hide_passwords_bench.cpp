// The cost of hiding URL passwords in texts of 1, 4 and 8 MB, and of the debug line of a
// status job whose parameter is such a text. Linear hiding costs four times as much for four
// times the text; the ratios at the end say how far each row is from that.
#include <cstdio>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "base/text.h"
#include "jobs/handler.h"
#include "logger/logger.h"
#include "ratio_report.h"

namespace {

constexpr long kMB = 1 << 20;

// `unit` repeated to `bytes`.
std::string repeated(std::string_view unit, long bytes) {
  std::string out;
  out.reserve(static_cast<size_t>(bytes) + unit.size());
  while (out.size() < static_cast<size_t>(bytes)) out += unit;
  return out;
}

// `unit` repeated to the row's size, hidden whole.
void hideRow(benchmark::State& state, std::string_view unit) {
  const std::string text = repeated(unit, state.range(0) * kMB);
  for (auto _ : state) benchmark::DoNotOptimize(base::HideURLPasswords(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
// A URL with a password every ten bytes, as written.
void BM_ManyURLs(benchmark::State& state) { hideRow(state, "x://u:p@h "); }
// The same, percent-encoded into query values.
void BM_ManyEncodedURLs(benchmark::State& state) { hideRow(state, "q=x%3A%2F%2Fu%3Ap%40h&"); }
// Hosts with odd ports and no "@" anywhere: every one looks for the end of a user part.
void BM_OddPortsNoAt(benchmark::State& state) { hideRow(state, "x://h:p "); }

// The debug line of a status job whose note is the first text: the job as the hub sees it.
void BM_DebugLineOfStatusJob(benchmark::State& state) {
  const base::json::Value params = {{"note", repeated("x://u:p@h ", state.range(0) * kMB)}};
  const jobs::Handler h = jobs::New(nullptr, nullptr);
  logger::SetLevel("debug");
  // The lines go nowhere while the rows run; the report comes after.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, STDOUT_FILENO);
  for (auto _ : state) {
    auto r = h.Handle(base::Context::Background(), "cezih.bridge.status", params, std::nullopt);
    benchmark::DoNotOptimize(r);
  }
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(null);
  logger::SetLevel("info");
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgName("MB")->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ManyURLs)->Apply(sizes);
BENCHMARK(BM_ManyEncodedURLs)->Apply(sizes);
BENCHMARK(BM_OddPortsNoAt)->Apply(sizes);
BENCHMARK(BM_DebugLineOfStatusJob)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter report;
  benchmark::RunSpecifiedBenchmarks(&report);
  std::printf("\nCost of 4 and 8 MB against 1 MB (linear: 4x and 8x):\n");
  for (const char* row : {"BM_ManyURLs", "BM_ManyEncodedURLs", "BM_OddPortsNoAt", "BM_DebugLineOfStatusJob"}) {
    const double one = report.Seconds(std::string(row) + "/MB:1");
    report.Ratio(std::string(row) + " 4 MB / 1 MB", report.Seconds(std::string(row) + "/MB:4"), one, 5.0);
    report.Ratio(std::string(row) + " 8 MB / 1 MB", report.Seconds(std::string(row) + "/MB:8"), one, 10.0);
  }
  benchmark::Shutdown();
  return 0;
}
