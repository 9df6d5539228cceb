// Round trips of "cezih.bridge.ping" through the hub link (test hub → WebSocket → link →
// dispatcher → job task → WebSocket → test hub) on loopback, with 1, 16 and 256 jobs in
// flight, beside a bare WebSocket echo client on the same hub as the floor. The test hub
// keeps the jobs in flight and measures each round trip from its side.
//
//   hub_link_bench [count]      (count: measured round trips per row, default 20000)
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "jobs/handler.h"
#include "logger/logger.h"
#include "ws/client.h"
#include "ws/testing/hub_peer.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using base::json::Value;

// Sends every frame straight back, on one thread, until the hub closes the connection.
void echoClient(int port) {
  try {
    asio::io_context ioc;
    asio::ip::tcp::resolver resolver(ioc);
    beast::websocket::stream<beast::tcp_stream> ws(ioc);
    asio::connect(beast::get_lowest_layer(ws).socket(), resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1", "/ws/echo");
    beast::flat_buffer buf;
    for (;;) {
      ws.read(buf);
      ws.text(true);
      ws.write(buf.data());
      buf.consume(buf.size());
    }
  } catch (const std::exception&) {
    // the hub went away: the measurement is over
  }
}

bool printRow(const char* what, const base::Result<Value>& r) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().Text().c_str());
    return false;
  }
  const Value& v = *r;
  std::printf("%-22s %9d %12.0f %12.1f %12.1f\n", what, v["inflight"].get<int>(), v["per_sec"].get<double>(),
              v["p50_us"].get<double>(), v["p99_us"].get<double>());
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 20000;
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

  std::printf("%-22s %9s %12s %12s %12s\n", "", "in flight", "per second", "p50 (us)", "p99 (us)");
  bool ok = true;
  for (int inflight : {1, 16, 256}) {
    Value req = {{"type", "cezih.bridge.ping"}, {"inflight", inflight}, {"count", count}, {"warmup", count / 10}};
    ok &= printRow("cezih.bridge.ping", (*hub)->Post("/control/bench", req));
  }
  link->Stop();
  cancel();
  runner.join();

  std::thread echo(echoClient, (*hub)->port);
  for (int i = 0; i < 200 && (*hub)->Get("/control/state").value_or(Value())["connections"].size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int inflight : {1, 16, 256}) {
    Value req = {{"inflight", inflight}, {"count", count}, {"warmup", count / 10}};
    ok &= printRow("bare WebSocket echo", (*hub)->Post("/control/echo-bench", req));
  }
  hub->reset();  // stopping the hub ends the echo client
  echo.join();
  return ok ? 0 : 1;
}
