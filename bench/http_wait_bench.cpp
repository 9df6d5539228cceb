// Requests that wait on a server that never answers (tests/peers/http_peer.js, /silent) over
// HTTPS on loopback, each with a job's 60-second deadline: the CPU time (utime+stime, clock
// ticks of /proc/self/stat) this process spends while they wait, beside the same span with
// nothing in flight, and how soon a cancellation ends them all.
//
//   http_wait_bench [requests] [seconds]   (default 256 requests, 5 s)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "http/testpeer.h"

namespace {

using Clock = std::chrono::steady_clock;

// utime+stime of this process in clock ticks (fields 14 and 15 of /proc/self/stat).
long cpuTicks() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name may hold spaces: count fields after its closing parenthesis (field 2).
  size_t pos = line.rfind(')');
  long utime = 0, stime = 0;
  int field = 2;
  for (size_t i = pos + 1; i < line.size() && field < 15;) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t end = line.find(' ', i);
    if (end == std::string::npos) end = line.size();
    ++field;
    if (field == 14) utime = std::atol(line.c_str() + i);
    if (field == 15) stime = std::atol(line.c_str() + i);
    i = end;
  }
  return utime + stime;
}

long ticksOver(std::chrono::seconds span) {
  long before = cpuTicks();
  std::this_thread::sleep_for(span);
  return cpuTicks() - before;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 256;
  const std::chrono::seconds span(argc > 2 ? std::atoi(argv[2]) : 5);
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) unsetenv(v);

  http::testpeer::Server server;
  http::TransportOptions o;
  o.TLS.Roots = http::testpeer::LoadPool(http::testpeer::TestPKI().caCert);
  o.ProxyFromEnvironment = false;
  http::Client client(std::make_shared<http::CurlTransport>(o), nullptr, std::chrono::seconds(30));

  const long idle = ticksOver(span);

  auto [stop, cancel] = base::WithCancel(base::Context::Background());
  std::atomic<int> canceled{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) {
    threads.emplace_back([&, ctx = stop] {
      auto [job, done] = base::WithTimeout(ctx, std::chrono::seconds(60));
      auto req = http::NewRequest(job, "GET", server.URL("/silent"));
      auto r = client.Do(*req);
      if (!r && base::Is(r.error(), base::ErrCanceled())) ++canceled;
      done();
    });
  }
  // Every request sent and waiting before the figure is taken.
  auto until = Clock::now() + std::chrono::seconds(30);
  while (server.Requests().size() < static_cast<size_t>(count) && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const size_t waiting = server.Requests().size();
  const long busy = ticksOver(span);

  auto start = Clock::now();
  cancel();
  for (auto& t : threads) t.join();
  const double endMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

  std::printf("%d requests waiting on a silent server (%zu arrived), %lld s, %ld ticks/s\n", count, waiting,
              static_cast<long long>(span.count()), sysconf(_SC_CLK_TCK));
  std::printf("%-44s %8ld ticks\n", "CPU with nothing in flight", idle);
  std::printf("%-44s %8ld ticks\n", "CPU with the requests waiting", busy);
  std::printf("%-44s %8.1f ms (%d of %d ended as canceled)\n", "cancellation to the last request's end", endMs,
              canceled.load(), count);
  return 0;
}
