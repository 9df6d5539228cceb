// The hub link against the real test hub on loopback.
#include "ws/client.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ws/testing/hub_peer.h"

namespace ws {
namespace {

using namespace std::chrono_literals;
using base::json::Value;
using testing::HubPeer;

template <class Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// What jobs wait at until the test opens it; it opens when the test ends, however it ends.
struct Gate {
  Gate() : Gate(base::WithCancel(base::Context::Background())) {}
  ~Gate() { open(); }
  base::Context ctx;  // jobs hold a copy: it outlives the gate
  base::CancelFunc open;

 private:
  explicit Gate(std::pair<base::Context, base::CancelFunc> p) : ctx(std::move(p.first)), open(std::move(p.second)) {}
};

// Counts the jobs that start and holds each until the gate opens.
JobHandler heldJobs(const Gate& gate, std::atomic<size_t>& started) {
  return [&started, ctx = gate.ctx](const base::Context&, const std::string&, const Value&,
                                    std::optional<std::int64_t>) -> base::Result<JobResult> {
    ++started;
    ctx.WaitFor(std::chrono::seconds(30));
    return JobResult{};
  };
}

// Answers with the job's kind, parameters and doctor id; "fail" fails with params.error.
base::Result<JobResult> echoHandler(const base::Context&, const std::string& kind, const Value& params,
                                    std::optional<std::int64_t> doctor) {
  if (kind == "fail") return base::Fail(base::Error(params.value("error", "")));
  if (kind == "none") return JobResult{};
  Value out = {{"kind", kind}, {"params", params}, {"doctor", doctor ? Value(*doctor) : Value()}};
  return JobResult(base::json::Marshal(out));
}

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override { startHub({}); }

  void startHub(std::vector<std::string> args, std::vector<std::string> env = {}) {
    auto h = HubPeer::Start(std::move(args), std::move(env));
    ASSERT_TRUE(h) << h.error().Text();
    hub = std::move(*h);
    ASSERT_TRUE(hub->Configure({{"accept_any_token", true}}));
  }

  void TearDown() override { stopLink(); }

  void startLink(JobHandler handler, const std::function<void(Client&)>& tune = {}, std::string url = "") {
    client = New(url.empty() ? hub->wsURL : url, "tok-1", "9.9.9", std::move(handler));
    client->tuning.firstPause = 100ms;
    client->tuning.maxPause = 400ms;
    client->OnStatus = [this](bool connected, const std::string& info) {
      std::lock_guard lock(mu);
      statuses.emplace_back(connected, info);
    };
    if (tune) tune(*client);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    runCancel = cancel;
    runner = std::thread([this, ctx] {
      client->Run(ctx);
      runReturned = true;
    });
  }

  void stopLink() {
    if (!client) return;
    client->Stop();
    runCancel();
    runner.join();
    client.reset();
  }

  std::vector<std::pair<bool, std::string>> statusList() {
    std::lock_guard lock(mu);
    return statuses;
  }

  // Frames the hub received on connection `conn`, in order.
  std::vector<Value> framesOn(int conn) {
    std::vector<Value> out;
    for (const auto& f : hub->Frames("", 1, 0ms)) {
      if (f["conn"] == conn) out.push_back(f);
    }
    return out;
  }

  std::unique_ptr<HubPeer> hub;
  std::unique_ptr<Client> client;
  std::thread runner;
  base::CancelFunc runCancel;
  std::atomic<bool> runReturned{false};
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> statuses;
};

TEST_F(LinkTest, AuthenticatesFirstAndAnswersJobs) {
  startLink(echoHandler);
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  auto first = hub->Frames("", 1, 5s);
  ASSERT_GE(first.size(), 1u);
  EXPECT_EQ(first[0]["raw"], "{\"kind\":\"auth\",\"token\":\"tok-1\",\"version\":\"9.9.9\"}\n");
  ASSERT_TRUE(waitUntil([&] { return !statusList().empty(); }));
  EXPECT_EQ(statusList()[0], std::make_pair(true, std::string("Bridge 7 (org 3)")));
  // A second "auth.ok" reports the connected status again.
  ASSERT_TRUE(hub->Post("/control/send", {{"frame", {{"kind", "auth.ok"}, {"bridge_id", 8}, {"org_id", 4}}}}));
  ASSERT_TRUE(waitUntil([&] { return statusList().size() == 2; }));
  EXPECT_EQ(statusList()[1], std::make_pair(true, std::string("Bridge 8 (org 4)")));

  hub->SendJobs(Value::array({
      {{"job_uuid", "a"}, {"type", "k1"}, {"params", {{"x", "<&>"}}}, {"doctor_id", 12}},
      {{"job_uuid", "b"}, {"type", "k2"}},
      {{"job_uuid", "c"}, {"type", "fail"}, {"params", {{"error", "ne valja"}}}},
      {{"job_uuid", "d"}, {"type", "fail"}, {"params", Value::object()}},
      {{"job_uuid", "e"}, {"type", "none"}},
      {{"job_uuid", "e"}, {"type", "none"}},
  }));
  auto responses = hub->Responses(6, 10s);
  ASSERT_EQ(responses.size(), 6u);
  std::map<std::string, std::vector<std::string>> raw;
  for (const auto& f : hub->Frames("job.response", 6, 5s)) raw[Value::parse(f["raw"].get<std::string>())["job_uuid"]].push_back(f["raw"]);
  EXPECT_EQ(raw["a"], std::vector<std::string>{R"({"data":{"doctor":12,"kind":"k1","params":{"x":"\u003c\u0026\u003e"}},)"
                                                R"("job_uuid":"a","kind":"job.response","status":"ok"})"});
  EXPECT_EQ(raw["b"], std::vector<std::string>{R"({"data":{"doctor":null,"kind":"k2","params":null},)"
                                                R"("job_uuid":"b","kind":"job.response","status":"ok"})"});
  EXPECT_EQ(raw["c"], std::vector<std::string>{R"({"error":"ne valja","job_uuid":"c","kind":"job.response","status":"failed"})"});
  EXPECT_EQ(raw["d"], std::vector<std::string>{R"({"job_uuid":"d","kind":"job.response","status":"failed"})"});
  // The same job_uuid twice runs twice and is answered twice.
  EXPECT_EQ(raw["e"].size(), 2u);
  EXPECT_EQ(raw["e"][0], R"({"job_uuid":"e","kind":"job.response","status":"ok"})");
}

TEST_F(LinkTest, WithoutHandlerJobsFail) {
  startLink(nullptr);
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  hub->SendJobs(Value::array({{{"job_uuid", "x"}, {"type", "cezih.bridge.ping"}}}));
  auto r = hub->Responses(1, 10s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], Value::parse(R"({"error":"no job handler registered","job_uuid":"x","kind":"job.response","status":"failed"})"));
}

TEST_F(LinkTest, HeartbeatsAndPong) {
  startLink(echoHandler, [](Client& c) { c.tuning.heartbeat = 150ms; });
  auto conns = hub->Connections(1, true, 10s);
  ASSERT_EQ(conns.size(), 1u);
  auto beats = hub->Frames("heartbeat", 3, 10s);
  ASSERT_GE(beats.size(), 3u);
  EXPECT_EQ(beats[0]["raw"], R"({"kind":"heartbeat"})");
  // The first heartbeat comes one interval after the connection opened, not at once.
  EXPECT_GE(beats[0]["at"].get<double>() - conns[0]["opened_at"].get<double>(), 140.0);

  ASSERT_TRUE(hub->Post("/control/send", {{"frame", {{"kind", "ping"}}}}));
  auto pongs = hub->Frames("pong", 1, 5s);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0]["raw"], R"({"kind":"pong"})");
  // "pong" and "heartbeat" from the hub, and unknown kinds, change nothing.
  for (const char* f : {R"({"kind":"pong"})", R"({"kind":"heartbeat"})", R"({"kind":"surprise"})", R"({})"}) {
    ASSERT_TRUE(hub->Post("/control/send", {{"raw", f}}));
  }
  ASSERT_TRUE(hub->Post("/control/send", {{"frame", {{"kind", "ping"}}}}));
  EXPECT_EQ(hub->Frames("pong", 2, 5s).size(), 2u);
  EXPECT_EQ(hub->Connections(1, false, 0ms).size(), 1u);
}

TEST_F(LinkTest, BadFramesAndCloseFramesEndTheConnectionAndTheLinkReconnects) {
  startLink(echoHandler, [](Client& c) { c.tuning.firstPause = 50ms, c.tuning.maxPause = 50ms; });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  const std::vector<Value> sends = {
      {{"raw", R"({"kind":"auth.ok","bridge_id":"7"})"}},
      {{"raw", "not json"}},
      {{"raw", ""}},
      {{"raw", R"({"kind":"job.request","job_uuid":"p","params":[1]})"}},
      {{"raw", R"({"kind":"job.request","job_uuid":"q","doctor_id":1.5})"}},
      {{"binary", R"({"kind":"job.request","job_uuid":"bin","type":"k"})"}},  // binary frames are read too
  };
  int expectConns = 1;
  for (const auto& s : sends) {
    ASSERT_TRUE(hub->Post("/control/send", s));
    if (s.contains("binary")) {
      EXPECT_EQ(hub->Responses(1, 5s).size(), 1u);
      continue;
    }
    ++expectConns;
    ASSERT_EQ(hub->Connections(expectConns, true, 10s).size(), static_cast<size_t>(expectConns)) << s.dump();
  }
  ASSERT_TRUE(hub->Post("/control/close", {{"code", 1000}, {"reason", "bye"}}));
  ++expectConns;
  ASSERT_EQ(hub->Connections(expectConns, true, 10s).size(), static_cast<size_t>(expectConns));

  auto st = statusList();
  std::vector<std::string> errors;
  for (const auto& [connected, info] : st) {
    if (!connected) errors.push_back(info);
  }
  ASSERT_EQ(errors.size(), 6u);
  for (const auto& e : errors) EXPECT_EQ(e.rfind("read: ", 0), 0u) << e;
  EXPECT_EQ(errors[0], "read: json: cannot unmarshal string into field bridge_id of type int");
  EXPECT_EQ(errors[2], "read: EOF");
  EXPECT_EQ(errors[5], "read: websocket: close 1000: bye");
}

// A hub that sends a close frame and then keeps the TCP connection open, reading nothing:
// the link answers the close frame, ends the connection itself and goes the way of any
// read error (status, pause, next attempt).
TEST_F(LinkTest, CloseFrameWithoutTheHubEndingTCP) {
  startLink(echoHandler, [](Client& c) { c.tuning.firstPause = 50ms, c.tuning.maxPause = 50ms; });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  ASSERT_TRUE(hub->Post("/control/close-hold", {{"code", 1001}}));
  ASSERT_EQ(hub->Connections(2, true, 20s).size(), 2u);
  ASSERT_TRUE(waitUntil([&] { return statusList().size() == 3; }));
  auto st = statusList();
  EXPECT_EQ(st[1], std::make_pair(false, std::string("read: websocket: close 1001")));
  hub->SendJobs(Value::array({{{"job_uuid", "after"}, {"type", "k"}}}));
  EXPECT_EQ(hub->Responses(1, 10s).size(), 1u);
}

// Job ids and kinds reach the log escaped and cut; the job's response keeps them whole.
TEST_F(LinkTest, OutsideValuesCannotForgeOrFloodLogLines) {
  startLink([](const base::Context&, const std::string& kind, const Value&, std::optional<std::int64_t>)
                -> base::Result<JobResult> { return base::Fail(base::Error("nepoznat job tip: " + kind)); });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  const std::string id = "x\r\n2099-01-01 00:00:00 [ERR] forged line";
  const std::string kind(10u << 20, 'k');
  ::testing::internal::CaptureStdout();
  hub->SendJobs(Value::array({{{"job_uuid", id}, {"type", kind}}}));
  auto r = hub->Responses(1, 30s);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["job_uuid"], id);
  EXPECT_EQ(r[0]["error"], "nepoznat job tip: " + kind);
  EXPECT_LT(log.size(), 10000u);
  EXPECT_EQ(log.find("\n2099"), std::string::npos) << log;
  EXPECT_NE(log.find("(uuid=x\\r\\n2099-01-01 00:00:00 [ERR] forged line)"), std::string::npos) << log;
  EXPECT_NE(log.find("… (10485760 bytes)"), std::string::npos) << log;
}

TEST_F(LinkTest, PausesDoubleToTheLimitAndAreNeverReset) {
  ASSERT_TRUE(hub->Configure({{"drop_on_connect", true}}));
  startLink(echoHandler, [](Client& c) {
    c.tuning.firstPause = 100ms;
    c.tuning.maxPause = 400ms;
  });
  auto conns = hub->Connections(5, false, 10s);
  ASSERT_EQ(conns.size(), 5u);
  // Let it connect and stay a while; the next pause after a break is still the long one.
  ASSERT_TRUE(hub->Configure({{"drop_on_connect", false}}));
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  ASSERT_EQ(hub->Connections(6, false, 0ms).size(), 6u);
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(hub->Post("/control/drop", Value::object()));
  ASSERT_EQ(hub->Connections(2, true, 10s).size(), 2u);
  conns = hub->Connections(7, false, 0ms);
  ASSERT_EQ(conns.size(), 7u);
  auto gap = [&](size_t i) { return conns[i]["opened_at"].get<double>() - conns[i - 1]["opened_at"].get<double>(); };
  const double want[] = {100, 200, 400, 400};
  for (size_t i = 1; i <= 4; ++i) {
    EXPECT_GE(gap(i), want[i - 1] - 5) << i;
    EXPECT_LT(gap(i), want[i - 1] + 600) << i;
  }
  // The hub notes the close when its loop gets to it, which a loaded machine delays: the
  // margin still tells the long pause (400 ms) from a reset one (100 ms).
  double sinceDrop = conns[6]["opened_at"].get<double>() - conns[5]["closed_at"].get<double>();
  EXPECT_GE(sinceDrop, 300.0);
}

TEST_F(LinkTest, AuthErrorAndRevocationStopTheLinkForGood) {
  for (const char* mode : {"error", "revoke"}) {
    statuses.clear();
    runReturned = false;
    ASSERT_TRUE(hub->Configure({{"auth", mode}}));
    int before = static_cast<int>(hub->Connections(0, false, 0ms).size());
    std::vector<std::string> why;  // written on the thread that runs the link, read once it returned
    startLink(echoHandler, [&](Client& c) {
      c.tuning.firstPause = 50ms;
      c.OnStopped = [&](const std::string& w) { why.push_back(w); };
    });
    ASSERT_TRUE(waitUntil([&] { return runReturned.load(); })) << mode;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(static_cast<int>(hub->Connections(0, false, 0ms).size()), before + 1) << mode;
    EXPECT_TRUE(statusList().empty()) << mode;
    EXPECT_EQ(why, std::vector<std::string>{mode == std::string("error") ? "Auth error: invalid token"
                                                                         : "Bridge revoked by admin"});
    // Later stops change nothing.
    client->Stop();
    client->Stop();
    stopLink();
  }
}

TEST_F(LinkTest, StopFromManyThreadsWhileReading) {
  startLink(echoHandler);
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 8; ++i) stoppers.emplace_back([&] { client->Stop(); client->Stop(); });
  for (auto& t : stoppers) t.join();
  ASSERT_TRUE(waitUntil([&] { return runReturned.load(); }));
  EXPECT_EQ(hub->Connections(0, false, 0ms).size(), 1u);

  // Stopped before it runs: Run returns at once.
  auto c = New(hub->wsURL, "t", "v", echoHandler);
  c->Stop();
  c->Run(base::Context::Background());
  EXPECT_EQ(hub->Connections(0, false, 0ms).size(), 1u);
}

TEST_F(LinkTest, ManyConcurrentJobsAreEachAnsweredOnce) {
  startLink([](const base::Context& ctx, const std::string& kind, const Value& params,
               std::optional<std::int64_t>) -> base::Result<JobResult> {
    ctx.WaitFor(std::chrono::milliseconds(params["n"].get<int>() % 20));
    return JobResult(base::json::Marshal({{"kind", kind}, {"n", params["n"]}, {"pad", std::string(300, 'x')}}));
  });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  const int n = 400;
  Value jobs = Value::array();
  for (int i = 0; i < n; ++i) jobs.push_back({{"job_uuid", fmt::format("j{}", i)}, {"type", "k"}, {"params", {{"n", i}}}});
  hub->SendJobs(jobs);
  auto frames = hub->Frames("job.response", n, 30s);
  ASSERT_EQ(frames.size(), static_cast<size_t>(n));
  std::set<std::string> seen;
  for (const auto& f : frames) {
    auto v = Value::parse(f["raw"].get<std::string>());  // a whole frame each: no interleaving
    std::string id = v["job_uuid"];
    EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_EQ(v["data"]["n"].get<int>(), std::stoi(id.substr(1)));
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hub->Frames("job.response", 0, 0ms).size(), static_cast<size_t>(n));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A field of /proc/self/status ("Threads", or "VmRSS" in kB).
long procStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// A hub that stops reading while it sends many jobs with large answers: the link runs at
// most maxJobs jobs at once, stops reading once the unwritten answers pass the byte bound,
// and every job is answered exactly once when the hub reads again.
TEST_F(LinkTest, HubThatStopsReadingHoldsThreadsAndMemoryFlat) {
  const int n = 2000;
  const size_t answer = 64u << 10;  // 128 MiB of answers in all
  startLink(
      [&](const base::Context&, const std::string&, const Value& params, std::optional<std::int64_t>) -> base::Result<JobResult> {
        return JobResult(base::json::Marshal({{"n", params["n"]}, {"pad", std::string(answer, 'x')}}));
      },
      [](Client& c) {
        c.tuning.maxJobs = 8;
        c.tuning.maxKeptBytes = 1u << 20;
      });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  const long threadsBefore = procStatus("Threads");
  const long rssBefore = procStatus("VmRSS");
  ASSERT_TRUE(hub->Post("/control/pause", Value::object()));
  Value jobs = Value::array();
  for (int i = 0; i < n; ++i) jobs.push_back({{"job_uuid", fmt::format("p{}", i)}, {"type", "k"}, {"params", {{"n", i}}}});
  hub->SendJobs(jobs);
  // Watch the link while its answers pile up against the hub that does not read.
  long maxThreads = 0, maxRSS = 0;
  size_t maxJobThreads = 0;
  for (int i = 0; i < 100; ++i) {
    maxThreads = std::max(maxThreads, procStatus("Threads"));
    maxRSS = std::max(maxRSS, procStatus("VmRSS"));
    maxJobThreads = std::max(maxJobThreads, client->JobThreads());
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(hub->Frames("job.response", 0, 0ms).size(), 0u);
  ASSERT_TRUE(hub->Post("/control/resume", Value::object()));
  auto ids = hub->Get(fmt::format("/control/responses?min={}&timeout=60000&ids=1", n));
  ASSERT_TRUE(ids);
  EXPECT_LE(maxJobThreads, 8u);
  EXPECT_LE(maxThreads, threadsBefore + 8);
  // A sanitizer's shadow memory and quarantine grow with every allocation: the figure
  // would measure them, not the link.
  if (!kSanitized) {
    EXPECT_LT(maxRSS - rssBefore, 48 * 1024) << "kB";
  }
  std::set<std::string> seen;
  for (const auto& id : (*ids)["job_uuids"]) EXPECT_TRUE(seen.insert(id.get<std::string>()).second) << id;
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  EXPECT_TRUE(seen.contains("p0") && seen.contains(fmt::format("p{}", n - 1)));
  EXPECT_EQ(hub->Connections(0, false, 0ms).size(), 1u);  // the connection held throughout
}

// Jobs that wait for the card run in a lane of their own: a batch of them, stuck behind the
// card, neither holds the workers the other jobs need nor runs beyond its lane's bound.
TEST_F(LinkTest, CardBoundJobsLeaveTheOtherJobsAnswered) {
  Gate card;
  std::atomic<int> atCard{0}, mostAtCard{0};
  startLink(
      [&, cardFree = card.ctx](const base::Context&, const std::string& kind, const Value& params,
                               std::optional<std::int64_t>) -> base::Result<JobResult> {
        if (kind == "sign") {
          int now = ++atCard;
          for (int seen = mostAtCard; now > seen && !mostAtCard.compare_exchange_weak(seen, now);) {
          }
          cardFree.WaitFor(30s);
          --atCard;
        }
        return JobResult(base::json::Marshal({{"kind", kind}, {"n", params["n"]}}));
      },
      [](Client& c) {
        c.tuning.maxJobs = 8;
        c.tuning.maxCardJobs = 2;
        c.CardBound = [](const std::string& kind, const Value&) { return kind == "sign"; };
      });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  Value jobs = Value::array();
  for (int i = 0; i < 30; ++i) jobs.push_back({{"job_uuid", fmt::format("s{}", i)}, {"type", "sign"}, {"params", {{"n", i}}}});
  for (int i = 0; i < 10; ++i) jobs.push_back({{"job_uuid", fmt::format("l{}", i)}, {"type", "lookup"}, {"params", {{"n", i}}}});
  hub->SendJobs(jobs);
  auto early = hub->Responses(10, 10s);
  ASSERT_EQ(early.size(), 10u);
  for (const auto& r : early) EXPECT_EQ(r["data"]["kind"], "lookup") << r.dump();
  EXPECT_EQ(atCard.load(), 2);

  card.open();
  auto all = hub->Frames("job.response", 40, 30s);
  ASSERT_EQ(all.size(), 40u);
  std::set<std::string> seen;
  for (const auto& f : all) EXPECT_TRUE(seen.insert(Value::parse(f["raw"].get<std::string>())["job_uuid"]).second);
  EXPECT_EQ(mostAtCard.load(), 2);
}

// Job workers exist only while there are jobs: an idle link holds none.
TEST_F(LinkTest, IdleLinkHoldsNoJobWorkers) {
  startLink(echoHandler, [](Client& c) { c.tuning.workerIdle = 100ms; });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  Value jobs = Value::array();
  for (int i = 0; i < 50; ++i) jobs.push_back({{"job_uuid", fmt::format("i{}", i)}, {"type", "k"}});
  hub->SendJobs(jobs);
  ASSERT_EQ(hub->Responses(50, 10s).size(), 50u);
  EXPECT_TRUE(waitUntil([&] { return client->JobThreads() == 0; })) << client->JobThreads();
  // And they come back for the next job.
  hub->SendJobs(Value::array({{{"job_uuid", "again"}, {"type", "k"}}}));
  EXPECT_EQ(hub->Responses(51, 10s).size(), 51u);
}

// Jobs marked to run at once are answered on the I/O thread, in order, without a worker;
// the others go to workers, and jobs that hang on every worker do not hold the quick ones.
TEST_F(LinkTest, JobsMarkedAtOnceNeedNoWorker) {
  Gate release;
  startLink(
      [&, gate = release.ctx](const base::Context&, const std::string& kind, const Value&,
                       std::optional<std::int64_t>) -> base::Result<JobResult> {
        if (kind == "slow") gate.WaitFor(30s);
        return JobResult(base::json::Marshal({{"kind", kind}}));
      },
      [](Client& c) {
        c.AtOnce = [](const std::string& kind, const Value&) { return kind == "quick"; };
        c.tuning.maxJobs = 2;
      });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  Value jobs = Value::array();
  for (int i = 0; i < 20; ++i) jobs.push_back({{"job_uuid", fmt::format("q{}", i)}, {"type", "quick"}});
  hub->SendJobs(jobs);
  auto answered = hub->Responses(20, 10s);
  ASSERT_EQ(answered.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(answered[i]["job_uuid"], fmt::format("q{}", i));
  EXPECT_EQ(client->JobThreads(), 0u);
  // Every worker held by a job that hangs: the quick job that follows them is answered
  // while they still hang.
  hub->SendJobs(Value::array({{{"job_uuid", "s1"}, {"type", "slow"}},
                              {{"job_uuid", "s2"}, {"type", "slow"}},
                              {{"job_uuid", "q-late"}, {"type", "quick"}}}));
  answered = hub->Responses(21, 10s);
  ASSERT_EQ(answered.size(), 21u);
  EXPECT_EQ(answered[20]["job_uuid"], "q-late");
  release.open();
  answered = hub->Responses(23, 10s);
  ASSERT_EQ(answered.size(), 23u);
  EXPECT_EQ(std::set<std::string>({answered[21]["job_uuid"], answered[22]["job_uuid"]}), std::set<std::string>({"s1", "s2"}));
}

// Whatever a handler throws ends that job with a failed response, on a worker and on the
// I/O thread alike, and the link goes on.
TEST_F(LinkTest, AHandlerThatThrowsFailsItsJob) {
  startLink(
      [](const base::Context&, const std::string& kind, const Value&, std::optional<std::int64_t>) -> base::Result<JobResult> {
        if (kind.ends_with("int")) throw 42;
        if (kind.ends_with("std")) throw std::runtime_error("kvar");
        return JobResult{};
      },
      [](Client& c) { c.AtOnce = [](const std::string& kind, const Value&) { return kind.starts_with("here."); }; });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  const std::map<std::string, std::string> want = {
      {"int", "job int nije uspio: nepoznata iznimka"},
      {"std", "job std nije uspio: kvar"},
      {"here.int", "job here.int nije uspio: nepoznata iznimka"},
      {"here.std", "job here.std nije uspio: kvar"},
  };
  Value jobs = Value::array();
  for (const auto& [kind, _] : want) jobs.push_back({{"job_uuid", kind}, {"type", kind}});
  jobs.push_back({{"job_uuid", "after"}, {"type", "ok"}});
  hub->SendJobs(jobs);
  auto r = hub->Responses(5, 10s);
  ASSERT_EQ(r.size(), 5u);
  for (const auto& resp : r) {
    const std::string id = resp["job_uuid"];
    if (id == "after") {
      EXPECT_EQ(resp["status"], "ok");
      continue;
    }
    EXPECT_EQ(resp["status"], "failed") << id;
    EXPECT_EQ(resp["error"], want.at(id)) << id;
  }
  EXPECT_EQ(hub->Connections(0, false, 0ms).size(), 1u);
}

TEST_F(LinkTest, ResponseOfAJobEndingBetweenConnectionsIsSentRightAfterTheNextAuth) {
  std::latch release(1);
  std::atomic<int> finished{0};
  startLink(
      [&](const base::Context&, const std::string& kind, const Value&, std::optional<std::int64_t>) -> base::Result<JobResult> {
        release.wait();
        ++finished;
        return JobResult(base::json::Marshal({{"kind", kind}}));
      },
      [](Client& c) { c.tuning.firstPause = 1500ms; });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  hub->SendJobs(Value::array({{{"job_uuid", "slow-1"}, {"type", "a"}}, {{"job_uuid", "slow-2"}, {"type", "b"}}}));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(hub->Post("/control/drop", Value::object()));
  ASSERT_TRUE(waitUntil([&] { return !statusList().empty() && !statusList().back().first; }));
  release.count_down();
  ASSERT_TRUE(waitUntil([&] { return finished == 2; }));
  ASSERT_EQ(hub->Connections(2, true, 10s).size(), 2u);
  ASSERT_EQ(hub->Responses(2, 10s).size(), 2u);
  auto second = framesOn(2);
  ASSERT_GE(second.size(), 3u);
  EXPECT_EQ(second[0]["kind"], "auth");
  EXPECT_EQ(second[1]["kind"], "job.response");
  EXPECT_EQ(second[2]["kind"], "job.response");
  EXPECT_TRUE(framesOn(1).size() == 1u);  // only the auth frame went out on the broken one
}

// A break with many jobs in hand: the link reads no more jobs than it can keep answers for,
// so every job it ran is answered on the next connection, none dropped.
TEST_F(LinkTest, EveryJobReadIsAnsweredOnTheNextConnection) {
  const size_t bound = 6;
  Gate release;
  std::mutex ranMu;
  std::set<std::string> ran;
  startLink(
      [&, gate = release.ctx](const base::Context&, const std::string&, const Value& params,
                       std::optional<std::int64_t>) -> base::Result<JobResult> {
        {
          std::lock_guard lock(ranMu);
          ran.insert(params["id"].get<std::string>());
        }
        gate.WaitFor(30s);
        return JobResult{};
      },
      [&](Client& c) {
        c.tuning.firstPause = 1500ms;  // the jobs end while no connection is open
        c.tuning.maxKeptResponses = bound;
        c.tuning.maxJobs = 2;
      });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  Value jobs = Value::array();
  for (int i = 0; i < 30; ++i) {
    std::string id = fmt::format("k{}", i);
    jobs.push_back({{"job_uuid", id}, {"type", "a"}, {"params", {{"id", id}}}});
  }
  hub->SendJobs(jobs);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(ranMu);
    return ran.size() == 2;
  }));
  std::this_thread::sleep_for(100ms);  // the link reads what it may meanwhile
  ASSERT_TRUE(hub->Post("/control/drop", Value::object()));
  ASSERT_TRUE(waitUntil([&] { return !statusList().empty() && !statusList().back().first; }));
  release.open();
  client->WaitJobs();
  ASSERT_EQ(hub->Connections(2, true, 10s).size(), 2u);
  hub->Responses(static_cast<int>(ran.size()), 10s);
  std::this_thread::sleep_for(200ms);
  std::multiset<std::string> answered;
  for (const auto& r : hub->Responses(0, 0ms)) answered.insert(r["job_uuid"].get<std::string>());
  EXPECT_LE(ran.size(), bound);
  EXPECT_EQ(answered, std::multiset<std::string>(ran.begin(), ran.end()));
  EXPECT_TRUE(framesOn(1).size() == 1u);  // all of them on the new connection
}

// The agent's load at real scale: a document fetch whose answer is a 52 MiB PDF in base64
// (70 MB, beyond the 64 MiB byte bound alone) and 300 slow lookups, 45 of them waiting for
// one of the 256 workers. A lookup runs until `lookups` opens or its context ends.
struct BigAnswerLoad {
  static constexpr size_t kLookups = 300;
  Gate doc, lookups;
  std::atomic<size_t> started{0};  // lookups
  std::atomic<bool> docAnswered{false};

  JobHandler handler() {
    return [this, docGate = doc.ctx, lookupGate = lookups.ctx](const base::Context& ctx, const std::string& kind,
                                                                const Value&, std::optional<std::int64_t>)
               -> base::Result<JobResult> {
      if (kind == "doc") {
        docGate.WaitFor(30s);
        JobResult pdf = "\"" + std::string((52u << 20) / 3 * 4, 'A') + "\"";
        docAnswered = true;
        return pdf;
      }
      ++started;
      auto [until, cancel] = base::WithStop(ctx, lookupGate);
      until.WaitFor(60s);
      cancel();
      return JobResult{};
    };
  }

  Value jobs() const {
    Value out = Value::array({{{"job_uuid", "doc"}, {"type", "doc"}}});
    for (size_t i = 0; i < kLookups; ++i) out.push_back({{"job_uuid", fmt::format("l{}", i)}, {"type", "lookup"}});
    return out;
  }
};

// Stop ends at once with a large answer the hub cannot take and jobs waiting to start,
// whether the hub stopped reading or dropped the link: no waiting job starts after it, and
// the stop line counts every answer that did not reach the hub, with the reason.
TEST_F(LinkTest, StopEndsWaitingJobsWithALargeAnswerUnwritten) {
  struct Case {
    const char* name;
    bool paused;
    size_t startedAfter;  // lookups running when the link stops
    const char* stopLine;
  };
  const Case cases[] = {
      {"paused", true, 255, "[ERR] 301 job odgovora nije isporučeno: Bridge je zaustavljen\n"},
      {"dropped", false, 256, "[ERR] 301 job odgovora nije isporučeno: veza s hubom nije ponovno uspostavljena\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startHub({});  // a hub of its own: its first connection is this link's
    statuses.clear();
    BigAnswerLoad load;
    startLink(load.handler(), [](Client& link) { link.tuning.firstPause = 60s; });  // no new connection comes
    ASSERT_FALSE(hub->Connections(1, true, 10s).empty());
    if (c.paused) {
      ASSERT_TRUE(hub->Post("/control/pause", Value::object()));
    }
    hub->SendJobs(load.jobs());
    ASSERT_TRUE(waitUntil([&] { return load.started == 255; }));
    if (!c.paused) {
      ASSERT_TRUE(hub->Post("/control/drop", Value::object()));
      ASSERT_TRUE(waitUntil([&] { return !statusList().empty(); }));
    }
    load.doc.open();
    ASSERT_TRUE(waitUntil([&] { return load.docAnswered.load(); }, 30s));
    // The answer is queued against the hub that does not read, or kept for a connection.
    ASSERT_TRUE(waitUntil([&] { return load.started == c.startedAfter; }));
    std::this_thread::sleep_for(200ms);

    ::testing::internal::CaptureStdout();
    client->Stop();
    runCancel();
    auto waited = std::async(std::launch::async, [&] { client->WaitJobs(); });
    EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(load.started.load(), c.startedAfter);
    stopLink();
    std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(c.stopLine), std::string::npos) << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
  }
}

// Answers kept while no connection is open hold no job back: after a drop, the 70 MB answer
// waits for the next connection while every waiting lookup still starts as a worker frees.
TEST_F(LinkTest, KeptAnswersHoldNoJobBack) {
  BigAnswerLoad load;
  startLink(load.handler(), [](Client& c) { c.tuning.firstPause = 60s; });
  ASSERT_FALSE(hub->Connections(1, true, 10s).empty());
  hub->SendJobs(load.jobs());
  ASSERT_TRUE(waitUntil([&] { return load.started == 255; }));
  ASSERT_TRUE(hub->Post("/control/drop", Value::object()));
  ASSERT_TRUE(waitUntil([&] { return !statusList().empty(); }));
  load.doc.open();  // its worker goes to the next lookup
  EXPECT_TRUE(waitUntil([&] { return load.started == 256; }, 30s)) << load.started;
  load.lookups.open();
  EXPECT_TRUE(waitUntil([&] { return load.started == BigAnswerLoad::kLookups; })) << load.started;
  client->WaitJobs();
}

// A revoked agent's tray stays up with its run: the link stops for good, says why, and no
// waiting job starts, as its answer could never reach the hub.
TEST_F(LinkTest, NoWaitingJobStartsAfterARevocation) {
  BigAnswerLoad load;
  std::mutex whyMu;
  std::vector<std::string> why;
  startLink(load.handler(), [&](Client& c) {
    c.OnStopped = [&](const std::string& w) {
      std::lock_guard lock(whyMu);
      why.push_back(w);
    };
  });
  ASSERT_FALSE(hub->Connections(1, true, 10s).empty());
  Value jobs = Value::array();
  for (size_t i = 0; i < BigAnswerLoad::kLookups; ++i) jobs.push_back({{"job_uuid", fmt::format("r{}", i)}, {"type", "lookup"}});
  hub->SendJobs(jobs);
  ASSERT_TRUE(waitUntil([&] { return load.started == 256; }));
  ASSERT_TRUE(hub->Post("/control/send", {{"frame", {{"kind", "revoked"}}}}));
  ASSERT_TRUE(waitUntil([&] { return runReturned.load(); }));
  {
    std::lock_guard lock(whyMu);
    EXPECT_EQ(why, std::vector<std::string>{"Bridge revoked by admin"});
  }
  ::testing::internal::CaptureStdout();
  load.lookups.open();  // the running ones end; the run itself goes on
  client->WaitJobs();
  EXPECT_EQ(load.started.load(), 256u);
  stopLink();
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("[ERR] 300 job odgovora nije isporučeno: hub je opozvao Bridge\n"), std::string::npos) << log;
}

// Reading pauses by what the jobs occupy once decoded, not by their frames: a parameter
// object of many small values holds many times its JSON text.
TEST_F(LinkTest, ReadingPausesByWhatJobsOccupy) {
  const size_t bound = 2u << 20, keys = 2000;
  Gate release;
  std::atomic<size_t> started{0};
  startLink(
      heldJobs(release, started),
      [&](Client& c) { c.tuning.maxKeptBytes = bound; });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  Value params = Value::object();
  for (size_t k = 0; k < keys; ++k) params[fmt::format("k{}", k)] = 0;  // about 10 bytes of frame a key
  Value jobs = Value::array();
  for (int i = 0; i < 200; ++i) jobs.push_back({{"job_uuid", fmt::format("m{}", i)}, {"type", "a"}, {"params", params}});
  hub->SendJobs(jobs);
  ASSERT_TRUE(waitUntil([&] { return started > 0; }));
  std::this_thread::sleep_for(300ms);  // the link reads what it may meanwhile
  // A map entry takes at least 64 bytes; counted by frames, ~100 jobs would have been read.
  EXPECT_LE(started.load(), bound / (keys * 64) + 1);
  release.open();
  EXPECT_EQ(hub->Responses(200, 30s).size(), 200u);
}

// A paused link sleeps while the hub's frames wait unread in its socket, and reads them all
// once its jobs end.
TEST_F(LinkTest, APausedLinkSleepsWhileFramesWait) {
  Gate release;
  std::atomic<size_t> started{0};
  startLink(
      heldJobs(release, started),
      [&](Client& c) {
        c.tuning.maxKeptResponses = 10;
        c.tuning.maxJobs = 2;
      });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  Value jobs = Value::array();
  const std::string pad(2000, 'x');  // 10 MB in all, more than the sockets hold
  for (int i = 0; i < 5000; ++i) {
    jobs.push_back({{"job_uuid", fmt::format("p{}", i)}, {"type", "a"}, {"params", {{"pad", pad}}}});
  }
  hub->SendJobs(jobs);
  ASSERT_TRUE(waitUntil([&] { return started == 2; }));
  std::this_thread::sleep_for(300ms);  // the link reads up to its bound and pauses
  auto cpu = [] {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return std::chrono::seconds(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           std::chrono::microseconds(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
  };
  const auto before = cpu();
  std::this_thread::sleep_for(2s);
  // A wait that woke for every unread byte would have taken the whole two seconds.
  EXPECT_LT(cpu() - before, 500ms);
  release.open();
  EXPECT_EQ(hub->Responses(5000, 30s).size(), 5000u);
}

// A hub busy elsewhere may stop reading for a couple of minutes: the link's writes wait for
// it, the connection holds and nothing is lost. At a sixtieth of the real times.
TEST_F(LinkTest, HubThatStopsReadingForMinutesLosesNothing) {
  constexpr int kScale = 60;
  const auto pause = std::chrono::milliseconds(2min) / kScale;
  const int n = 400;
  const size_t answer = 64u << 10;  // 25 MiB in all, beyond what the sockets buffer
  startLink(
      [&](const base::Context&, const std::string&, const Value& params, std::optional<std::int64_t>) -> base::Result<JobResult> {
        return JobResult(base::json::Marshal({{"n", params["n"]}, {"pad", std::string(answer, 'x')}}));
      },
      [&](Client& c) { c.tuning.writeTimeout = Tuning{}.writeTimeout / kScale; });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  ASSERT_TRUE(hub->Post("/control/pause", Value::object()));
  Value jobs = Value::array();
  for (int i = 0; i < n; ++i) jobs.push_back({{"job_uuid", fmt::format("w{}", i)}, {"type", "k"}, {"params", {{"n", i}}}});
  hub->SendJobs(jobs);
  std::this_thread::sleep_for(pause);
  ASSERT_TRUE(hub->Post("/control/resume", Value::object()));
  auto ids = hub->Get(fmt::format("/control/responses?min={}&timeout=60000&ids=1", n));
  ASSERT_TRUE(ids);
  std::set<std::string> seen;
  for (const auto& id : (*ids)["job_uuids"]) EXPECT_TRUE(seen.insert(id.get<std::string>()).second) << id;
  EXPECT_EQ(seen.size(), static_cast<size_t>(n));
  EXPECT_EQ(hub->Connections(0, false, 0ms).size(), 1u);
}

TEST_F(LinkTest, LargeJobRequestsArriveWhole) {
  std::atomic<size_t> got{0};
  startLink([&](const base::Context&, const std::string&, const Value& params, std::optional<std::int64_t>) -> base::Result<JobResult> {
    got = params["pdf"].get_ref<const std::string&>().size();
    return JobResult{};
  });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  const size_t size = 20u << 20;  // beyond the WebSocket library's default message limit
  hub->SendJobs(Value::array({{{"job_uuid", "big"}, {"type", "k"}, {"params", {{"pdf", std::string(size, 'A')}}}}}));
  ASSERT_EQ(hub->Responses(1, 30s).size(), 1u);
  EXPECT_EQ(got.load(), size);
  EXPECT_EQ(hub->Connections(0, false, 0ms).size(), 1u);
}

TEST_F(LinkTest, JobContextsDeriveFromTheRunWithADeadline) {
  startLink(
      [](const base::Context& ctx, const std::string&, const Value&, std::optional<std::int64_t>) -> base::Result<JobResult> {
        ctx.WaitFor(10s);
        return base::Fail(*ctx.Err());
      },
      [](Client& c) { c.tuning.jobDeadline = 200ms; });
  ASSERT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  hub->SendJobs(Value::array({{{"job_uuid", "d"}, {"type", "k"}}}));
  auto r = hub->Responses(1, 10s);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["error"], "context deadline exceeded");

  stopLink();
  ASSERT_TRUE(hub->Post("/control/reset", Value::object()));
  // Seen in the handler: the link may end before the cancelled job answers, and its
  // response then waits for a connection that never comes.
  std::promise<std::string> ended;
  std::promise<void> running;
  startLink([&](const base::Context& ctx, const std::string&, const Value&,
                std::optional<std::int64_t>) -> base::Result<JobResult> {
    running.set_value();
    ctx.WaitFor(10s);
    ended.set_value(ctx.Err() ? ctx.Err()->Text() : "still live");
    return base::Fail(*ctx.Err());
  });
  ASSERT_EQ(hub->Connections(2, true, 10s).size(), 2u);
  hub->SendJobs(Value::array({{{"job_uuid", "c"}, {"type", "k"}}}));
  ASSERT_EQ(running.get_future().wait_for(10s), std::future_status::ready);
  runCancel();  // the run ends: the job is cancelled with it
  auto why = ended.get_future();
  ASSERT_EQ(why.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(why.get(), "context canceled");
}

// Makes a CA and a server certificate for 127.0.0.1 with the openssl tool.
bool makeCerts(const std::string& dir) {
  return testing::Shell(fmt::format(
      "cd {0} && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA "
      ">/dev/null 2>&1 && openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
      ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && openssl x509 -req -in srv.csr "
      "-CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf >/dev/null 2>&1",
      dir));
}

TEST_F(LinkTest, SecureHubIsVerifiedAgainstTrustedRoots) {
  testing::TempDir dir;
  ASSERT_TRUE(makeCerts(dir.Path()));
  startHub({"--tls-cert", dir.Path() + "/srv.pem", "--tls-key", dir.Path() + "/srv.key"});
  ASSERT_EQ(hub->wsURL.rfind("wss://", 0), 0u);

  // The test CA is not among the trusted roots: the link refuses the hub.
  startLink(echoHandler);
  ASSERT_TRUE(waitUntil([&] { return !statusList().empty(); }));
  auto first = statusList()[0];
  EXPECT_FALSE(first.first);
  EXPECT_EQ(first.second.rfind("dial: tls: ", 0), 0u) << first.second;
  EXPECT_NE(first.second.find("certificate verify failed"), std::string::npos) << first.second;
  EXPECT_EQ(hub->Connections(0, false, 0ms).size(), 0u);
  stopLink();

  // With the test CA as the trusted roots it connects and authenticates.
  ::setenv("SSL_CERT_FILE", (dir.Path() + "/ca.pem").c_str(), 1);
  statuses.clear();
  startLink(echoHandler);
  EXPECT_EQ(hub->Connections(1, true, 10s).size(), 1u);
  hub->SendJobs(Value::array({{{"job_uuid", "s"}, {"type", "k"}}}));
  EXPECT_EQ(hub->Responses(1, 10s).size(), 1u);
  stopLink();
  ::unsetenv("SSL_CERT_FILE");

  // A certificate for another name is refused even from a trusted CA.
  ::setenv("SSL_CERT_FILE", (dir.Path() + "/ca.pem").c_str(), 1);
  statuses.clear();
  startLink(echoHandler, {}, fmt::format("wss://localhost:{}/ws/bridge", hub->port));
  ASSERT_TRUE(waitUntil([&] { return !statusList().empty(); }));
  EXPECT_FALSE(statusList()[0].first);
  EXPECT_EQ(statusList()[0].second.rfind("dial: tls: ", 0), 0u) << statusList()[0].second;
  stopLink();
  ::unsetenv("SSL_CERT_FILE");
}

TEST_F(LinkTest, UnreachableHubIsADialError) {
  startLink(echoHandler, {}, "ws://127.0.0.1:1/ws/bridge");
  ASSERT_TRUE(waitUntil([&] { return !statusList().empty(); }));
  EXPECT_EQ(statusList()[0].second.rfind("dial: ", 0), 0u) << statusList()[0].second;
  EXPECT_FALSE(statusList()[0].first);
}

}  // namespace
}  // namespace ws

