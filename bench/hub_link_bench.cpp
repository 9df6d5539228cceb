// Round trips of "cezih.bridge.ping" through the hub link (test hub → WebSocket → link →
// dispatcher → job worker → WebSocket → test hub) on loopback, side by side with a bare
// echo client (Node ws) on the same hub: the same frames, the two measured in turns, so
// that both see the same machine. The test hub keeps the jobs in flight and measures each
// round trip from its side; the CPU time (utime+stime) of the agent (this process) and of
// the echo client is read around each block. Each row is measured with free cores, then
// with the agent and the echo client confined to one CPU each (the hub on the others).
//
// Then: the CPU of the connected link idle for 10 s; a hub that stops reading while 20,000
// jobs arrive (threads, resident size, every job answered once); the mixed load, 400
// card-signed document sends (mock CEZIH, a SoftHSM card signing) at once and 400 patient
// lookups arriving one every 5 ms from the same moment, against the lookups alone; and the
// peak memory growth of one ping job whose params hold a 20 MiB string.
//
//   hub_link_bench [rounds] [count]   (rounds per row, default 5; round trips per round at
//                                      256 in flight, default 20000; a tenth of it at 1)
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "document_send.h"
#include "proc_status.h"
#include "cezih/client.h"
#include "iti65/iti65.h"
#include "jobs/handler.h"
#include "logger/logger.h"
#include "pkcs/pkcs.h"
#include "pkcs/testing/testcard.h"
#include "signers.h"
#include "ws/client.h"
#include "ws/testing/hub_peer.h"

namespace {

using base::json::Value;
using ws::testing::HubPeer;

// utime+stime of a process in microseconds (fields 14 and 15 of /proc/PID/stat).
double cpuMicros(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14) utime = std::atol(field.c_str());
    if (n == 15) stime = std::atol(field.c_str());
  }
  return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

// Moves a process and all its threads to `cpus` (a taskset list).
bool confine(pid_t pid, const std::string& cpus) {
  return ws::testing::Shell(fmt::format("taskset -a -p -c {} {} >/dev/null", cpus, pid));
}

std::vector<int> allowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

std::string cpuList(const std::vector<int>& cpus) {
  std::string out;
  for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// Values of one figure over the rounds, for both sides.
struct Figure {
  explicit Figure(std::string n) : name(std::move(n)) {}
  std::string name;
  std::vector<double> agent, echo;
};

void print(const Figure& f, int precision) {
  std::vector<double> ratio;
  for (size_t i = 0; i < f.agent.size() && i < f.echo.size(); ++i) ratio.push_back(f.echo[i] ? f.agent[i] / f.echo[i] : 0);
  std::sort(ratio.begin(), ratio.end());
  if (ratio.empty()) return;
  std::printf("%-46s %12.*f %12.*f   %5.2f / %5.2f / %5.2f\n", f.name.c_str(), precision, bench::Median(f.agent), precision,
              bench::Median(f.echo), ratio.front(), bench::Median(ratio), ratio.back());
  std::fflush(stdout);
}

struct Sides {
  HubPeer& hub;
  pid_t echoPid;

  // One block of round trips on one side; false when the hub could not measure it.
  bool block(bool echo, int inflight, int n, Figure& p50, Figure& rate, Figure& cpu) {
    const pid_t pid = echo ? echoPid : getpid();
    const double before = cpuMicros(pid);
    Value req = {{"type", "cezih.bridge.ping"}, {"inflight", inflight}, {"count", n}, {"warmup", n / 10}};
    auto res = hub.Post(echo ? "/control/echo-bench" : "/control/bench", req);
    const double spent = cpuMicros(pid) - before;
    if (!res) {
      std::fprintf(stderr, "%s: %s\n", echo ? "echo" : "agent", res.error().Text().c_str());
      return false;
    }
    auto side = [&](Figure& f) -> std::vector<double>& { return echo ? f.echo : f.agent; };
    side(p50).push_back((*res)["p50_us"].get<double>());
    side(rate).push_back((*res)["per_sec"].get<double>());
    side(cpu).push_back(spent / (n + n / 10));
    return true;
  }
};

// A ready FHIR document for the sends.
std::string readyDocument() {
  return *iti65::BuildDocumentBundle(bench::DocumentOptions());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const int count = argc > 2 ? std::atoi(argv[2]) : 20000;
  // Per-job log lines would measure the console instead of the link.
  logger::SetLevel("error");

  // The card: a SoftHSM token set with an identification and a signing token.
  auto tokens = pkcs::testing::TokenSet::Get("bench-docs", {"Iden RSA=rsa2048", "Sign P384=p384"});
  tokens.Use();
  auto iden = pkcs::Open(pkcs::testing::kModule, pkcs::testing::kPin);
  if (!iden) {
    std::fprintf(stderr, "card: %s\n", iden.error().Text().c_str());
    return 1;
  }
  auto sign = (*iden)->OpenSignWithPIN(pkcs::testing::kPin);
  if (!sign) {
    std::fprintf(stderr, "signing slot: %s\n", sign.error().Text().c_str());
    return 1;
  }

  auto hub = HubPeer::Start();
  if (!hub) {
    std::fprintf(stderr, "test hub: %s\n", hub.error().Text().c_str());
    return 1;
  }
  (*hub)->Configure({{"accept_any_token", true}});

  // Mock CEZIH; the card signs the documents.
  jobs::Handler dispatcher = jobs::New(cezih::New("", "", "", "https://certws2.cezih.hr:8443", true), *iden);
  dispatcher.CardSigner = std::make_shared<bridge::CardSigner>(*sign);
  auto link = ws::New((*hub)->wsURL, "bench-token", "bench",
                      [&dispatcher](const base::Context& ctx, const std::string& kind, const Value& params,
                                    std::optional<std::int64_t> doctor) {
                        return dispatcher.Handle(ctx, kind, params, doctor);
                      });
  link->CardBound = [&dispatcher](const std::string& kind, const Value& p) { return dispatcher.WaitsForCard(kind, p); };  // lane
  link->AtOnce = [&dispatcher](const std::string& kind, const Value&) { return dispatcher.AnswersAtOnce(kind); };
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
  Sides sides{**hub, (*echo)->Pid()};
  const std::vector<int> cpus = allowedCPUs();
  std::printf("%-46s %12s %12s   %s\n", "figure (median of rounds)", "agent", "echo client",
              "ratio min / median / max");
  for (bool confined : {false, true}) {
    if (confined) {
      if (cpus.size() < 3) {
        std::printf("(fewer than 3 CPUs: no confined rows)\n");
        break;
      }
      ok &= confine(getpid(), std::to_string(cpus[0])) && confine((*echo)->Pid(), std::to_string(cpus[1])) &&
            confine((*hub)->Pid(), cpuList({cpus.begin() + 2, cpus.end()}));
      if (!ok) {
        std::fprintf(stderr, "taskset failed\n");
        break;
      }
    }
    const std::string where = confined ? ", one CPU each" : "";
    for (int inflight : {1, 256}) {
      const int n = inflight == 1 ? std::max(1, count / 10) : count;
      Figure p50{fmt::format("round trip p50 (us), {} in flight{}", inflight, where)};
      Figure rate{fmt::format("jobs per second, {} in flight{}", inflight, where)};
      Figure cpu{fmt::format("CPU per job (us), {} in flight{}", inflight, where)};
      for (int r = 0; r < rounds && ok; ++r) {
        for (bool side : {false, true}) ok = ok && sides.block(side, inflight, n, p50, rate, cpu);
      }
      if (!ok) break;
      if (inflight == 1) print(p50, 1);
      print(rate, 0);
      print(cpu, 1);
    }
    if (confined) {
      const std::string all = cpuList(cpus);
      ok &= confine(getpid(), all) && confine((*echo)->Pid(), all) && confine((*hub)->Pid(), all);
    }
    if (!ok) break;
  }

  // Connected and idle: the CPU this process spends in 10 s.
  if (ok) {
    const double before = cpuMicros(getpid());
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("%-46s %12.1f\n", "idle, connected, 10 s: CPU (ms)", (cpuMicros(getpid()) - before) / 1000);
  }

  // A hub that stops reading while 20,000 jobs arrive, then reads again.
  if (ok) {
    const int n = 20000;
    ok &= static_cast<bool>((*hub)->Post("/control/reset", Value::object()));
    ok &= static_cast<bool>((*hub)->Post("/control/pause", Value::object()));
    Value jobs = Value::array();
    for (int i = 0; i < n; ++i) jobs.push_back({{"job_uuid", fmt::format("h{}", i)}, {"type", "cezih.bridge.ping"}});
    (*hub)->SendJobs(jobs);
    long maxThreads = 0, maxRSS = 0;
    for (int i = 0; i < 300; ++i) {
      maxThreads = std::max(maxThreads, bench::ProcStatus("Threads"));
      maxRSS = std::max(maxRSS, bench::ProcStatus("VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ok &= static_cast<bool>((*hub)->Post("/control/resume", Value::object()));
    auto ids = (*hub)->Get(fmt::format("/control/responses?min={}&timeout=120000&ids=1", n));
    std::set<std::string> seen;
    size_t answers = 0;
    if (ids) {
      for (const auto& id : (*ids)["job_uuids"]) {
        seen.insert(id.get<std::string>());
        ++answers;
      }
    }
    std::printf("%-46s %12ld\n", "hub stops reading, 20,000 jobs: threads", maxThreads);
    std::printf("%-46s %12.1f\n", "hub stops reading, 20,000 jobs: RSS (MiB)", maxRSS / 1024.0);
    std::printf("%-46s %12zu   (%zu answers)\n", "hub stops reading, 20,000 jobs: answered once", seen.size(), answers);
    ok &= seen.size() == size_t(n) && answers == size_t(n);
  }

  // The mixed load against the lookups alone, in turns.
  if (ok) {
    Value sendParams = {{"patient_mbo", "123456789"}, {"practitioner_hzjz", "7654321"}, {"organization_hzzo", "999001"},
                        {"encounter_id", "enc-1"},    {"condition_global_id", "case-1"}, {"document_type_code", "011"},
                        {"document_bundle_json", readyDocument()}};
    Value lookups = {{"type", "cezih.patient.get"}, {"params", {{"oib", "12345678903"}}}, {"count", 400}, {"every_ms", 5}};
    Figure p50{"lookup p50 (us): in the mix | alone"}, p99{"lookup p99 (us): in the mix | alone"};
    std::vector<double> sendsMs;
    for (int r = 0; r < rounds && ok; ++r) {
      for (bool mix : {true, false}) {
        Value req = {{"paced", lookups},
                     {"burst", {{"type", "cezih.document.send"}, {"params", sendParams}, {"count", mix ? 400 : 0}}}};
        auto res = (*hub)->Post("/control/mixed", req);
        if (!res || (*res)["failed"] != 0) {
          std::fprintf(stderr, "mixed load: %s\n", res ? res->dump().c_str() : res.error().Text().c_str());
          ok = false;
          break;
        }
        (mix ? p50.agent : p50.echo).push_back((*res)["p50_us"].get<double>());
        (mix ? p99.agent : p99.echo).push_back((*res)["p99_us"].get<double>());
        if (mix) sendsMs.push_back((*res)["burst_ms"].get<double>());
      }
    }
    if (ok) {
      print(p50, 0);
      print(p99, 0);
      std::printf("%-46s %12.0f\n", "400 card-signed sends: all answered (ms)", bench::Median(sendsMs));
    }
  }

  // One ping job whose params hold a 20 MiB string, made by the hub: growth of the peak
  // resident size over the size before the job, the largest of three.
  const long frameKiB = 20 << 10;
  long worst = 0;
  for (int i = 0; i < 3 && ok; ++i) {
    ok &= static_cast<bool>((*hub)->Post("/control/reset", Value::object()));
    long before = bench::ProcStatus("VmRSS");
    if (!bench::ResetPeak()) {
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
    worst = std::max(worst, bench::ProcStatus("VmHWM") - before);
  }
  if (ok) {
    std::printf("%-46s %12.1f %12s   %5.2f\n", "20 MiB job: peak growth (MiB)", worst / 1024.0, "", double(worst) / frameKiB);
  }

  link->Stop();
  cancel();
  runner.join();
  link.reset();
  (*sign)->Close();
  (*iden)->Close();
  echo->reset();
  hub->reset();
  return ok ? 0 : 1;
}
