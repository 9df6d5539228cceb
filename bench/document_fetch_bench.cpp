// "cezih.document.fetch" in real mode through the dispatcher, against a server on loopback
// that sends a document of N MiB over HTTPS (bench/document_server.js), up to the hub
// link's response frame: peak memory growth as a multiple of the document, and time beside
// the floor, base64 of the same bytes, timed in the same run.
//
//   document_fetch_bench [MiB] [rounds]   (default 200 MiB, 5 rounds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "document_server.h"
#include "proc_status.h"
#include "base/text.h"
#include "cezih/client.h"
#include "cezih/guard.h"
#include "http/testpeer.h"
#include "jobs/handler.h"
#include "logger/logger.h"
#include "ws/message.h"

namespace {

using Clock = std::chrono::steady_clock;

double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Bytes that do not compress, the way a scanned document's do not.
std::string randomDocument(size_t bytes) {
  std::string doc(bytes, '\0');
  std::mt19937_64 rng(20260101);
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    std::uint64_t v = rng();
    std::memcpy(doc.data() + i, &v, 8);
  }
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  logger::SetLevel("error");
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

  const auto& pki = http::testpeer::TestPKI();
  const std::string docPath = pki.dir + "/document.bin";
  size_t docBytes = mib << 20;
  {
    std::string doc = randomDocument(docBytes);
    std::ofstream(docPath, std::ios::binary).write(doc.data(), static_cast<std::streamsize>(doc.size()));
  }
  auto server = bench::DocumentServer::Start(docPath);
  if (!server) return 1;
  const int port = server->port;

  // The loopback address is a production host: the test CA stands in for CEZIH's chain.
  if (auto r = cezih::PostaviCALanac(pki.caCert); !r) {
    std::fprintf(stderr, "CA chain: %s\n", r.error().Text().c_str());
    return 1;
  }
  jobs::Handler handler = jobs::New(cezih::New("", "", "", "https://certws2.cezih.hr:8443", false), nullptr);
  const base::json::Value params = {{"doc_id", "https://127.0.0.1:" + std::to_string(port) + "/document.pdf"},
                                    {"cezih_produkcija", true}};

  std::vector<double> jobMs, floorMs, growth;
  for (int i = 0; i < rounds; ++i) {
    {
      std::string doc = randomDocument(docBytes);
      auto start = Clock::now();
      std::string b64;
      b64.reserve((docBytes + 2) / 3 * 4);
      base::AppendBase64Std(b64, doc);
      floorMs.push_back(millisSince(start));
    }
    bench::ResetPeak();
    const long before = bench::ProcStatus("VmHWM");
    auto start = Clock::now();
    auto r = handler.Handle(base::Context::Background(), "cezih.document.fetch", params, std::nullopt);
    if (!r || !*r) {
      std::fprintf(stderr, "fetch failed: %s\n", r ? "no result" : r.error().Text().c_str());
      return 1;
    }
    std::string frame = ws::JobResponseFrame("b1c2d3e4-0000-4000-8000-000000000001", true, std::move(*r), "");
    jobMs.push_back(millisSince(start));
    growth.push_back(double(bench::ProcStatus("VmHWM") - before) * 1024 / double(docBytes));
    if (frame.size() < docBytes) {
      std::fprintf(stderr, "short frame: %zu bytes\n", frame.size());
      return 1;
    }
  }
  server.reset();
  std::filesystem::remove(docPath);

  const double job = bench::Median(jobMs), floor = bench::Median(floorMs);
  std::printf("%zu MiB document, %d rounds (medians; peak growth: worst)\n", mib, rounds);
  std::printf("%-40s %10.1f ms\n", "fetch job and response frame", job);
  std::printf("%-40s %10.1f ms\n", "floor: base64 of the document", floor);
  std::printf("%-40s %10.2f x\n", "time / floor", job / floor);
  std::printf("%-40s %10.2f x the document\n", "peak memory growth",
              *std::max_element(growth.begin(), growth.end()));
  return 0;
}
