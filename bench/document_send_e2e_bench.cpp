// The document send end to end, in real mode: the test hub sends "cezih.document.send" with a
// ready document (20 MB by default) to the built agent, which draws two OIDs from the CEZIH
// stand-in, signs on a SoftHSM card (P-384 signing token), posts the provide bundle over TLS
// with the card's certificate (the stand-in asks for it) and answers the hub; all on loopback.
//
// The agent's time is the hub's round trip, from the request put on the wire to the answer
// received, less the stand-in's own time (its /timings: each request from its headers to the
// end of its answer, the upload of the body included). The floor (document_send.h) is timed
// in the same rounds, and the agent's peak memory growth in each send is read from /proc.
//
// With another agent binary named, that agent runs beside this tree's, each with a hub and a
// stand-in of its own, and every round measures the two in turns: a before/after pair.
//
//   document_send_e2e_bench [rounds] [kB] [other agent binary]   (defaults 5, 20480)
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "cezih_fixture.h"
#include "document_send.h"
#include "extsigner/testing/standin.h"
#include "http/client.h"
#include "http/curl_transport.h"
#include "pkcs/testing/testcard.h"
#include "proc_status.h"
#include "process.h"
#include "ws/testing/hub_peer.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using Clock = std::chrono::steady_clock;

const char* kPin = "5550123";
const std::string kGateway = "/services-router/gateway";
const std::string kOIDPath = kGateway + "/identifier-registry-services/api/v1/oid/generateOIDBatch";
const std::string kITI65 = kGateway + "/doc-mhd-svc/api/v1/iti-65-service";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "document_send_e2e_bench: %s\n", what.c_str());
  std::exit(1);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One send's figures, in milliseconds and bytes.
struct Send {
  double roundTrip = 0, standin = 0, floor = 0;
  double peakGrowth = 0;
  double agent() const { return roundTrip - standin; }
};

// An agent in real mode with a hub and a CEZIH stand-in of its own.
class Agent {
 public:
  Agent(std::string name, const std::string& exe) : name_(std::move(name)) {
    set_ = pkcs::testing::TokenSet::Get("bench-e2e-docs", {"Iden RSA=rsa2048", "Sign P384=p384"}, kPin);
    auto hub = e2e::StartOpenHub();
    if (!hub) die("hub: " + hub.error().Text());
    hub_ = std::move(*hub);
    cezih_ = std::make_unique<standin::Standin>(set_, standin::Options{.clientCA = set_.CAPath()});
    http::TransportOptions t;
    t.ProxyFromEnvironment = false;
    control_ = std::make_unique<http::Client>(std::make_shared<http::CurlTransport>(t));
    e2e::WriteConfig(app_, e2e::CezihConfig(hub_->wsURL, *cezih_, set_, e2e::CardConfig(kPin)));
    auto env = e2e::CezihEnv(app_, set_, "UTC",
                             {{"TMPDIR", app_.Path()},
                              {"CEZIH_IS_CLIENT_ID", "bridge-id"},
                              {"CEZIH_IS_CLIENT_SECRET", "bridge-secret"},
                              {"CEZIH_IS_TOKEN_URL", cezih_->baseURL() + "/token"}});
    proc_ = std::make_unique<e2e::Process>(exe, std::vector<std::string>{"-no-tray"}, env);
    if (hub_->Connections(1, true, 20s).size() != 1) die(name_ + " did not connect: " + proc_->Stdout());
  }
  ~Agent() {
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }

  const std::string& name() const { return name_; }

  // One send of `jobs` (a single job): the figures, or an exit when the job fails.
  Send Run(const Value& jobs) {
    if (!hub_->Post("/control/reset", Value::object())) die("hub reset");
    cezih_->Reset();
    cezih_->Script("POST", kOIDPath, Value::array({{{"status", 200}, {"body", R"({"oid":["1.2.3.1","1.2.3.2"]})"}}}));
    cezih_->Script("POST", kITI65,
                   Value::array({{{"status", 201},
                                  {"body", R"({"resourceType":"Bundle","type":"transaction-response","entry":[)"
                                           R"({"response":{"status":"201","location":"DocumentReference/dr-1/_history/1"}}]})"}}}));
    const std::string pid = std::to_string(proc_->pid());
    const long before = bench::ProcStatus("VmRSS", pid);
    bench::ResetPeak(pid);

    if (hub_->SendJobs(jobs).size() != 1) die(name_ + ": the hub did not send the job");
    // The hub answers the control call right after it put the frame on the wire.
    auto sent = Clock::now();
    auto rs = hub_->Responses(1, 120s);
    auto answered = Clock::now();
    if (rs.size() != 1 || rs[0]["status"] != "ok") die(name_ + ": the job failed: " + rs.dump() + "\n" + proc_->Stdout());

    Send s;
    s.roundTrip = ms(answered - sent);
    for (const auto& t : timings()) s.standin += t["handled_ms"].get<double>();
    s.peakGrowth = static_cast<double>(std::max(0L, bench::ProcStatus("VmHWM", pid) - before)) * 1024;
    return s;
  }

 private:
  Value timings() const {
    auto req = http::NewRequest(base::Context::Background(), "GET", cezih_->proxyURL() + "/timings");
    if (!req) die(req.error().Text());
    auto resp = control_->Do(*req);
    if (!resp || resp->StatusCode != 200) die("stand-in timings: " + (resp ? resp->Body : resp.error().Text()));
    return Value::parse(resp->Body)["timings"];
  }

  std::string name_;
  pkcs::testing::TokenSet set_;
  std::unique_ptr<ws::testing::HubPeer> hub_;
  std::unique_ptr<standin::Standin> cezih_;
  std::unique_ptr<http::Client> control_;
  e2e::TempDir app_;
  std::unique_ptr<e2e::Process> proc_;
};

struct Spread {
  double min, median, max;
};
Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The floor's median of three runs, in milliseconds.
double timeFloor(bench::SendFloor& floor) {
  std::vector<double> t;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    floor.Run();
    t.push_back(ms(Clock::now() - start));
  }
  return spread(t).median;
}

void report(const Agent& a, const std::vector<Send>& sends, size_t docBytes, double target) {
  std::vector<double> ratio, trip, standin, agent, floor, peak;
  for (const auto& s : sends) {
    ratio.push_back(s.agent() / s.floor);
    trip.push_back(s.roundTrip);
    standin.push_back(s.standin);
    agent.push_back(s.agent());
    floor.push_back(s.floor);
    peak.push_back(s.peakGrowth / static_cast<double>(docBytes));
  }
  auto r = spread(ratio), p = spread(peak);
  double a1 = spread(agent).median, f = spread(floor).median;
  std::printf("%s: hub round trip %.1f ms (median), of it the stand-in's own %.1f ms\n", a.name().c_str(),
              spread(trip).median, spread(standin).median);
  std::printf("%-44s %9.3f ms / %9.3f ms = %5.2fx (target <= %.1fx)%s\n", (a.name() + ", end to end").c_str(), a1, f,
              a1 / f, target, a1 / f <= target ? "" : "  OVER");
  std::printf("  per round, end to end / floor: min %.2fx / median %.2fx / max %.2fx\n", r.min, r.median, r.max);
  std::printf("  peak memory growth of the agent in one send: min %.2fx / median %.2fx / max %.2fx the document\n",
              p.min, p.median, p.max);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const size_t kB = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 20480;
  const std::string document = bench::ReadyDocument(kB * 1024);
  bench::SendFloor floor(document);

  std::vector<std::unique_ptr<Agent>> agents;
  agents.push_back(std::make_unique<Agent>("this agent", e2e::BridgePath()));
  if (argc > 3) agents.push_back(std::make_unique<Agent>(std::string("other agent (") + argv[3] + ")", argv[3]));

  const Value params = {{"cezih_produkcija", true},       {"patient_mbo", "123456789"},
                        {"practitioner_hzjz", "7654321"},   {"organization_hzzo", "999001"},
                        {"encounter_id", "enc-1"},          {"condition_global_id", "case-1"},
                        {"document_type_code", "011"},      {"document_bundle_json", document}};
  const Value jobs = Value::array({{{"job_uuid", "send"}, {"type", "cezih.document.send"}, {"params", params}}});

  // One send each first: the service token, the card's session and the first connections.
  for (auto& a : agents) a->Run(jobs);
  std::vector<std::vector<Send>> sends(agents.size());
  for (int round = 0; round < rounds; ++round) {
    for (size_t i = 0; i < agents.size(); ++i) {
      Send s = agents[i]->Run(jobs);
      s.floor = timeFloor(floor);
      sends[i].push_back(s);
    }
  }

  std::printf("\nOne %zu kB document send from the hub's request to its answer, less the stand-in's own time, "
              "against the floor (base64 of the document, SHA-384 over both signing inputs) timed in the same "
              "round; %d rounds:\n",
              kB, rounds);
  for (size_t i = 0; i < agents.size(); ++i) report(*agents[i], sends[i], document.size(), 3.0);
  if (agents.size() == 2) {
    std::vector<double> r;
    for (int k = 0; k < rounds; ++k) r.push_back(sends[0][k].agent() / sends[1][k].agent());
    auto s = spread(r);
    std::printf("this agent / other agent, end to end less the stand-in, per round: min %.2fx / median %.2fx / max %.2fx\n",
                s.min, s.median, s.max);
  }
  return 0;
}
