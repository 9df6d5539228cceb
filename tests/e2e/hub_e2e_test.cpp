// The agent's main job as the hub sees it: enrolment, the WebSocket link, jobs, reconnection,
// revocation, with the built `bridge` against the test hub on loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <thread>

#include "base/json.h"
#include "process.h"
#include "ws/testing/hub_peer.h"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using ws::testing::HubPeer;

constexpr const char* kInstallToken = "inst-e2e-token";

class HubLink : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = HubPeer::Start({"--install-token", kInstallToken});
    ASSERT_TRUE(h) << h.error().Text();
    hub = std::move(*h);
  }

  std::map<std::string, std::string> env() const { return {{"APPDATA", app.Path()}, {"TZ", "UTC"}}; }

  // Enrols against the test hub and starts the agent headless in mock mode.
  void enrolAndStart() {
    auto r = e2e::Run({"-activate", kInstallToken, "-cloud", hub->baseURL + "/"}, env());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ASSERT_NE(r.out.find("Bridge ID: 7\n"), std::string::npos) << r.out;
    bridge = std::make_unique<e2e::Process>(e2e::BridgePath(), std::vector<std::string>{"-no-tray", "-mock"}, env());
  }

  Value job(const std::string& type, const Value& params = Value()) {
    Value j = {{"type", type}};
    if (!params.is_null()) j["params"] = params;
    return j;
  }

  // Sends the jobs and returns the responses by job_uuid.
  std::map<std::string, Value> roundTrip(const Value& jobs) {
    EXPECT_TRUE(hub->Post("/control/reset", Value::object()));
    auto ids = hub->SendJobs(jobs);
    EXPECT_EQ(ids.size(), jobs.size());
    std::map<std::string, Value> out;
    for (const auto& r : hub->Responses(static_cast<int>(jobs.size()), 20s)) out[r["job_uuid"]] = r;
    return out;
  }

  // Stops the agent with a signal; it must end normally.
  void stopAgent(int sig = SIGTERM) {
    bridge->Signal(sig);
    auto code = bridge->Wait(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0) << bridge->Stdout();
    EXPECT_NE(bridge->Stdout().find("[INFO] Bridge stopped\n"), std::string::npos) << bridge->Stdout();
  }

  e2e::TempDir app;
  std::unique_ptr<HubPeer> hub;
  std::unique_ptr<e2e::Process> bridge;
};

TEST_F(HubLink, EnrolsAuthenticatesAndAnswersJobs) {
  enrolAndStart();
  auto conns = hub->Connections(1, true, 20s);
  ASSERT_EQ(conns.size(), 1u) << bridge->Stdout();
  auto state = hub->Get("/control/state");
  ASSERT_TRUE(state);
  std::string token = (*state)["api_tokens"][0];
  auto frames = hub->Frames("auth", 1, 5s);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]["raw"], "{\"kind\":\"auth\",\"token\":\"" + token + "\",\"version\":\"0.2.0-2026-10-13\"}\n");
  ASSERT_TRUE(bridge->WaitForOutput("[INFO] ✅ Spojen na cloud: Bridge 7 (org 3)\n"));
  EXPECT_NE(bridge->Stdout().find("[INFO] ✅ Authenticated bridge_id=7 org_id=3\n"), std::string::npos);
  EXPECT_EQ(bridge->Stdout().find(token), std::string::npos) << "the API token must not be logged";

  Value jobs = Value::array({job("cezih.bridge.ping"), job("cezih.bridge.status"), job("cezih.nope", {{"x", 1}}),
                             job("cezih.vpn.connect"), job("cezih.patient.get"),
                             job("cezih.bridge.ping", {{"cezih_produkcija", true}})});
  for (size_t i = 0; i < jobs.size(); ++i) jobs[i]["job_uuid"] = "j" + std::to_string(i);
  auto rs = roundTrip(jobs);
  ASSERT_EQ(rs.size(), jobs.size());
  EXPECT_EQ(rs["j0"]["status"], "ok");
  EXPECT_EQ(rs["j0"]["data"]["pong"], true);
  EXPECT_EQ(rs["j0"]["data"]["card"], false);  // mock mode opens no card
  EXPECT_TRUE(rs["j0"]["data"]["timestamp"].is_number_integer());
  EXPECT_EQ(rs["j1"]["status"], "ok");
  EXPECT_EQ(rs["j1"]["data"]["card"], "absent");
  EXPECT_EQ(rs["j1"]["data"]["vpn"], "unknown");
  EXPECT_EQ(rs["j2"], Value::parse(R"({"error":"nepoznat job tip: cezih.nope","job_uuid":"j2","kind":"job.response","status":"failed"})"));
  EXPECT_EQ(rs["j3"]["error"], "VPN connect još nije implementiran");
  EXPECT_EQ(rs["j4"]["error"], "params.oib obavezan");
  EXPECT_EQ(rs["j5"]["status"], "ok");
  EXPECT_NE(bridge->Stdout().find("[INFO] 📥 Job: cezih.nope (uuid=j2)\n"), std::string::npos);
  EXPECT_NE(bridge->Stdout().find("[WRN] Job cezih.nope failed: nepoznat job tip: cezih.nope\n"), std::string::npos);

  // A ping frame is answered with a pong.
  ASSERT_TRUE(hub->Post("/control/send", {{"frame", {{"kind", "ping"}}}}));
  auto pongs = hub->Frames("pong", 1, 10s);
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0]["raw"], R"({"kind":"pong"})");
  stopAgent(SIGINT);
  EXPECT_NE(bridge->Stdout().find("[INFO] Signal received: interrupt — shutting down\n"), std::string::npos);
}

TEST_F(HubLink, HundredsOfConcurrentJobsAreEachAnsweredOnce) {
  enrolAndStart();
  ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge->Stdout();
  const int n = 300;
  Value jobs = Value::array();
  for (int i = 0; i < n; ++i) {
    jobs.push_back({{"job_uuid", "c" + std::to_string(i)}, {"type", i % 3 == 0 ? "cezih.bridge.status" : "cezih.bridge.ping"}});
  }
  ASSERT_TRUE(hub->Post("/control/reset", Value::object()));
  hub->SendJobs(jobs);
  auto frames = hub->Frames("job.response", n, 30s);
  ASSERT_EQ(frames.size(), static_cast<size_t>(n));
  std::set<std::string> seen;
  for (const auto& f : frames) {
    auto v = Value::parse(f["raw"].get<std::string>());  // each frame whole: nothing interleaved
    EXPECT_EQ(v["status"], "ok");
    EXPECT_TRUE(seen.insert(v["job_uuid"]).second) << v["job_uuid"];
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hub->Frames("job.response", 0, 0ms).size(), static_cast<size_t>(n));
  stopAgent();
}

TEST_F(HubLink, ReconnectsAfterADropAndAfterABadFrame) {
  enrolAndStart();
  ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge->Stdout();
  ASSERT_TRUE(hub->Post("/control/drop", Value::object()));
  // The first pause is 5 s.
  auto conns = hub->Connections(2, true, 20s);
  ASSERT_EQ(conns.size(), 2u) << bridge->Stdout();
  double pause = conns[1]["opened_at"].get<double>() - conns[0]["closed_at"].get<double>();
  EXPECT_GE(pause, 4900.0);
  EXPECT_NE(bridge->Stdout().find("[WRN] ⚠ Disconnected: read: "), std::string::npos) << bridge->Stdout();
  auto rs = roundTrip(Value::array({{{"job_uuid", "after-drop"}, {"type", "cezih.bridge.ping"}}}));
  EXPECT_EQ(rs["after-drop"]["status"], "ok");

  // A frame whose known key has the wrong type ends the connection; the next pause is 10 s.
  ASSERT_TRUE(hub->Post("/control/send", {{"raw", R"({"kind":"auth.ok","bridge_id":"7"})"}}));
  ASSERT_TRUE(bridge->WaitForOutput(
      "[WRN] WebSocket konekcija prekinuta: read: json: cannot unmarshal string into field bridge_id of type int\n"));
  conns = hub->Connections(3, true, 30s);
  ASSERT_EQ(conns.size(), 3u) << bridge->Stdout();
  pause = conns[2]["opened_at"].get<double>() - conns[1]["closed_at"].get<double>();
  EXPECT_GE(pause, 9900.0);
  stopAgent();
}

TEST_F(HubLink, RevocationAndRejectedTokenEndTheProcessNormally) {
  enrolAndStart();
  ASSERT_EQ(hub->Connections(1, true, 20s).size(), 1u) << bridge->Stdout();
  ASSERT_TRUE(hub->Post("/control/send", {{"frame", {{"kind", "revoked"}}}}));
  auto code = bridge->Wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_NE(bridge->Stdout().find("[ERR] ❌ Bridge revoked by admin\n"), std::string::npos) << bridge->Stdout();
  EXPECT_NE(bridge->Stdout().find("[INFO] Bridge stopped\n"), std::string::npos);
  EXPECT_EQ(hub->Connections(0, false, 0ms).size(), 1u);  // never reconnects

  ASSERT_TRUE(hub->Configure({{"auth", "error"}, {"reason", "token opozvan"}}));
  bridge = std::make_unique<e2e::Process>(e2e::BridgePath(), std::vector<std::string>{"-no-tray", "-mock"}, env());
  code = bridge->Wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_NE(bridge->Stdout().find("[ERR] ❌ Auth error: token opozvan\n"), std::string::npos) << bridge->Stdout();
  EXPECT_EQ(bridge->Stdout().find("Disconnected"), std::string::npos) << bridge->Stdout();
  EXPECT_EQ(hub->Connections(0, false, 0ms).size(), 2u);
}

TEST_F(HubLink, HeartbeatEveryThirtySeconds) {
  enrolAndStart();
  auto conns = hub->Connections(1, true, 20s);
  ASSERT_EQ(conns.size(), 1u) << bridge->Stdout();
  auto beats = hub->Frames("heartbeat", 1, 40s);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["raw"], R"({"kind":"heartbeat"})");
  double after = beats[0]["at"].get<double>() - conns[0]["opened_at"].get<double>();
  EXPECT_GE(after, 29900.0);
  EXPECT_LT(after, 35000.0);
  stopAgent();
}

}  // namespace
