// Round trips of "cezih.bridge.ping" through the hub link (test hub → WebSocket → link →
// dispatcher → job worker → WebSocket → test hub) on loopback, side by side with a bare
// echo client (Node ws) on the same hub: the same frames, the two measured in turns, so
// that both see the same machine. The test hub keeps the jobs in flight and measures each
// round trip from its side. Then the peak memory growth of one ping job whose params hold
// a 20 MiB string.
//
//   hub_link_bench [rounds] [count]   (rounds per row, default 5; round trips per round at
//                                      256 in flight, default 20000; a tenth of it at 1)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "jobs/handler.h"
#include "logger/logger.h"
#include "ws/client.h"
#include "ws/testing/hub_peer.h"

namespace {

using base::json::Value;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM", "Threads" as a count).
long procStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Sets the peak resident size back to the current one.
bool resetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  // Per-job log lines would measure the console instead of the link.
  logger::SetLevel("error");

  auto hub = ws::testing::HubPeer::Start();
  if (!hub) {
    std::fprintf(stderr, "test hub: %s\n", hub.error().Text().c_str());
    return 1;
  }
  (*hub)->Configure({{"accept_any_token", true}});

  jobs::Handler dispatcher = jobs::New(nullptr, nullptr);
  auto link = ws::New((*hub)->wsURL, "bench-token", "bench",
                      [&dispatcher](const base::Context& ctx, const std::string& kind, const Value& params,
                                    std::optional<std::int64_t> doctor) {
                        return dispatcher.Handle(ctx, kind, params, doctor);
                      });
  auto [runCtx, cancel] = base::WithCancel(base::Context::Background());
  std::thread runner([&, ctx = runCtx] { link->Run(ctx); });
  if ((*hub)->Connections(1, true, std::chrono::seconds(20)).empty()) {
    std::fprintf(stderr, "the link did not authenticate\n");
    return 1;
  }

  ws::testing::ProcessOptions echoOpts;
  echoOpts.argv = {"node", BRIDGE_ECHO_SCRIPT, fmt::format("ws://127.0.0.1:{}/ws/echo", (*hub)->port)};
  echoOpts.pipeStdin = true;
  auto echo = ws::testing::Process::Start(echoOpts);
  if (!echo) {
    std::fprintf(stderr, "echo client: %s\n", echo.error().Text().c_str());
    return 1;
  }
  bool echoUp = false;
  for (int i = 0; i < 500 && !echoUp; ++i) {
    Value state = (*hub)->Get("/control/state").value_or(Value());
    for (const auto& c : state["connections"]) {
      if (c["path"] == "/ws/echo" && c["open"] == true) echoUp = true;
    }
    if (!echoUp) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!echoUp) {
    std::fprintf(stderr, "the echo client did not connect\n");
    return 1;
  }

  bool ok = true;
  std::printf("%-34s %12s %12s %8s\n", "figure (median of rounds)", "agent", "echo client", "ratio");
  for (int inflight : {1, 256}) {
    const int n = inflight == 1 ? std::max(1, count / 10) : count;
    std::vector<double> rate[2], p50[2];
    for (int r = 0; r < rounds && ok; ++r) {
      for (int side = 0; side < 2; ++side) {
        Value req = {{"type", "cezih.bridge.ping"}, {"inflight", inflight}, {"count", n}, {"warmup", n / 10}};
        auto res = (*hub)->Post(side == 0 ? "/control/bench" : "/control/echo-bench", req);
        if (!res) {
          std::fprintf(stderr, "%s: %s\n", side == 0 ? "agent" : "echo", res.error().Text().c_str());
          ok = false;
          break;
        }
        rate[side].push_back((*res)["per_sec"].get<double>());
        p50[side].push_back((*res)["p50_us"].get<double>());
      }
    }
    if (!ok) break;
    double pa = median(p50[0]), pe = median(p50[1]), ra = median(rate[0]), re = median(rate[1]);
    std::printf("%-34s %12.1f %12.1f %8.2f\n", fmt::format("round trip p50 (us), {} in flight", inflight).c_str(), pa,
                pe, pa / pe);
    std::printf("%-34s %12.0f %12.0f %8.2f\n", fmt::format("jobs per second, {} in flight", inflight).c_str(), ra, re,
                ra / re);
    std::fflush(stdout);
  }

  // One ping job whose params hold a 20 MiB string, made by the hub: growth of the peak
  // resident size over the size before the job, the largest of three.
  const long frameKiB = 20 << 10;
  long worst = 0;
  for (int i = 0; i < 3 && ok; ++i) {
    ok &= static_cast<bool>((*hub)->Post("/control/reset", Value::object()));
    long before = procStatus("VmRSS");
    if (!resetPeak()) {
      std::fprintf(stderr, "cannot reset the peak resident size\n");
      ok = false;
      break;
    }
    (*hub)->SendJobs(Value::array({{{"type", "cezih.bridge.ping"}, {"fill", {{"key", "pad"}, {"bytes", frameKiB << 10}}}}}));
    if ((*hub)->Responses(1, std::chrono::seconds(60)).size() != 1) {
      std::fprintf(stderr, "the 20 MiB job was not answered\n");
      ok = false;
      break;
    }
    worst = std::max(worst, procStatus("VmHWM") - before);
  }
  if (ok) {
    std::printf("%-34s %12.1f %12s %8.2f\n", "20 MiB job: peak growth (MiB)", worst / 1024.0, "", double(worst) / frameKiB);
  }

  link->Stop();
  cancel();
  runner.join();
  echo->reset();
  hub->reset();
  return ok ? 0 : 1;
}
