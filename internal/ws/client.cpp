#include "ws/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "logger/logger.h"
#include "ws/conn.h"

namespace ws {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using std::chrono::steady_clock;

struct Client::Impl {
  explicit Impl(Client& c) : self(c), work(asio::make_work_guard(ioc)), ioThread([this] { ioc.run(); }) {}

  Client& self;
  // Every network operation runs on ioThread; the link's tasks hand it work and wait.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread ioThread;
  std::unique_ptr<asio::ssl::context> tls;  // made on the first wss:// connection

  // Guards the connection fields below and every write: frames never interleave.
  std::mutex mu;
  std::shared_ptr<detail::Conn> conn;  // latest connection, never cleared
  bool open = false;                   // conn is being served and has sent what was kept
  bool connected = false;
  std::int64_t bridgeID = 0;
  std::int64_t orgID = 0;
  struct Kept {
    std::string jobUUID;
    std::string frame;
  };
  std::deque<Kept> kept;  // job responses waiting for a connection, oldest first
  std::size_t keptBytes = 0;

  // What Stop closes and cancels. Kept apart from mu so that Stop never waits behind a
  // write that the hub does not take.
  std::mutex stopMu;
  std::shared_ptr<detail::Conn> current;
  base::CancelFunc cancelLink;
  std::atomic<bool> stopped{false};

  // Job tasks: finished ones are joined when the next starts and at shutdown.
  struct Task {
    std::thread thread;
  };
  std::mutex tasksMu;
  std::condition_variable tasksCv;
  std::list<Task> tasks;
  std::vector<std::list<Task>::iterator> finished;
  std::size_t running = 0;

  // --- network work handed to the I/O thread ---

  template <class T>
  T await(asio::awaitable<T> op) {
    return asio::co_spawn(ioc, std::move(op), asio::use_future).get();
  }

  void closeConn(const std::shared_ptr<detail::Conn>& c) {
    std::promise<void> done;
    asio::post(ioc, [&] {
      c->Close();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Writes one text frame on conn; mu must be held.
  base::Result<> writeLocked(std::string text) {
    if (!conn) return base::Fail(Error("not connected"));
    return await(conn->Write(std::move(text)));
  }

  base::Result<> send(const base::json::Value& v) {
    std::lock_guard lock(mu);
    return writeLocked(base::json::Marshal(v));
  }

  // --- the link ---

  void run(const Context& runCtx) {
    auto [linkCtx, cancel] = base::WithCancel(runCtx);
    {
      std::lock_guard lock(stopMu);
      cancelLink = cancel;
    }
    if (stopped) cancel();
    auto pause = self.tuning.firstPause;
    for (;;) {
      if (stopped || runCtx.Done()) break;
      if (auto err = connectAndServe(runCtx, linkCtx)) {
        logger::Warn("WebSocket konekcija prekinuta: {}", *err);
        if (self.OnStatus) self.OnStatus(false, err->Text());
      }
      if (linkCtx.WaitFor(pause)) break;
      pause = std::min(pause * 2, self.tuning.maxPause);
    }
    std::lock_guard lock(stopMu);
    cancelLink = nullptr;
    cancel();
  }

  std::optional<Error> connectAndServe(const Context& runCtx, const Context& linkCtx) {
    logger::Info("Spajanje na {} ...", self.URL);
    auto target = detail::ParseURL(self.URL);
    if (!target) return base::Wrap(target.error(), "dial");
    if (target->tls && !tls) tls = detail::MakeTLSContext();
    auto c = detail::MakeConn(ioc, *target, tls.get());
    {
      std::lock_guard lock(stopMu);
      current = c;
    }
    if (auto err = dial(c, runCtx, linkCtx)) return base::Wrap(*err, "dial");

    struct Ending {
      Impl& impl;
      std::shared_ptr<detail::Conn> c;
      ~Ending() {
        {
          std::lock_guard lock(impl.mu);
          impl.open = false;
        }
        impl.closeConn(c);
      }
    } ending{*this, c};

    {
      std::lock_guard lock(mu);
      conn = c;
      if (auto r = writeLocked(AuthFrame(self.Token, self.Version)); !r) return base::Wrap(r.error(), "send auth");
      open = sendKeptLocked();
    }

    auto [hbCtx, hbCancel] = base::WithCancel(runCtx);
    std::thread heartbeat([this, hbCtx] { heartbeatLoop(hbCtx); });
    struct HeartbeatEnd {
      base::CancelFunc cancel;
      std::thread& t;
      ~HeartbeatEnd() {
        cancel();
        t.join();
      }
    } hbEnd{hbCancel, heartbeat};

    for (;;) {
      if (stopped) return std::nullopt;
      if (auto err = runCtx.Err()) return err;
      auto frame = await(c->Read());
      if (!frame) return base::Wrap(frame.error(), "read");
      auto msg = DecodeMessage(*frame);
      if (!msg) return base::Wrap(msg.error(), "read");
      handle(runCtx, std::move(*msg));
    }
  }

  // Opens `c` within the opening time-out; the run context and Stop call it off.
  std::optional<Error> dial(const std::shared_ptr<detail::Conn>& c, const Context& runCtx, const Context& linkCtx) {
    auto fut = asio::co_spawn(ioc, c->Open(), asio::use_future);
    auto deadline = steady_clock::now() + self.tuning.dialTimeout;
    bool aborted = false;
    bool timedOut = false;
    while (fut.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (aborted) continue;
      timedOut = steady_clock::now() >= deadline;
      if (!timedOut && !linkCtx.Done()) continue;
      aborted = true;
      asio::post(ioc, [c] { c->Close(); });
    }
    auto r = fut.get();
    if (r) return std::nullopt;
    if (timedOut) return Error("i/o timeout");
    if (auto err = runCtx.Err()) return *err;
    if (aborted) return base::ErrCanceled();
    return r.error();
  }

  // Sends the responses kept while no connection was open, right after "auth". mu must be
  // held. False when a write failed; what was not sent stays kept.
  bool sendKeptLocked() {
    std::size_t sent = 0;
    while (!kept.empty()) {
      if (auto r = writeLocked(kept.front().frame); !r) {
        logger::Warn("Zadržani job odgovori nisu poslani: {}", r.error());
        return false;
      }
      keptBytes -= kept.front().frame.size();
      kept.pop_front();
      ++sent;
    }
    if (sent > 0) logger::Info("📤 Poslano {} zadržanih job odgovora", sent);
    return true;
  }

  void keepLocked(std::string jobUUID, std::string frame) {
    keptBytes += frame.size();
    kept.push_back(Kept{std::move(jobUUID), std::move(frame)});
    while (kept.size() > 1 && (kept.size() > self.tuning.maxKeptResponses || keptBytes > self.tuning.maxKeptBytes)) {
      logger::Error("Failed to send job response: red čekanja je pun, odbačen odgovor joba {}", kept.front().jobUUID);
      keptBytes -= kept.front().frame.size();
      kept.pop_front();
    }
  }

  void heartbeatLoop(const Context& ctx) {
    const base::json::Value beat = {{"kind", "heartbeat"}};
    while (!ctx.WaitFor(self.tuning.heartbeat)) {
      if (auto r = send(beat); !r) {
        logger::Debug("heartbeat send failed: {}", r.error());
        return;
      }
    }
  }

  void handle(const Context& runCtx, Message m) {
    if (m.kind == "auth.ok") {
      {
        std::lock_guard lock(mu);
        connected = true;
        bridgeID = m.bridgeID;
        orgID = m.orgID;
      }
      logger::Info("✅ Authenticated bridge_id={} org_id={}", m.bridgeID, m.orgID);
      if (self.OnStatus) self.OnStatus(true, fmt::format("Bridge {} (org {})", m.bridgeID, m.orgID));
    } else if (m.kind == "auth.error") {
      logger::Error("❌ Auth error: {}", m.reason);
      stop();
    } else if (m.kind == "ping") {
      (void)send(base::json::Value{{"kind", "pong"}});
    } else if (m.kind == "revoked") {
      logger::Error("❌ Bridge revoked by admin");
      stop();
    } else if (m.kind == "job.request") {
      startJob(runCtx, std::move(m));
    } else {
      logger::Debug("Unknown message kind: {}", m.kind);
    }
  }

  // --- job tasks ---

  void startJob(const Context& runCtx, Message m) {
    std::lock_guard lock(tasksMu);
    reapLocked();
    ++running;
    auto it = tasks.emplace(tasks.end());
    it->thread = std::thread([this, runCtx, m = std::move(m), it]() mutable {
      runJob(runCtx, m);
      std::lock_guard done(tasksMu);
      finished.push_back(it);
      --running;
      tasksCv.notify_all();
    });
  }

  void reapLocked() {
    for (auto it : finished) {
      it->thread.join();
      tasks.erase(it);
    }
    finished.clear();
  }

  void waitJobs() {
    std::unique_lock lock(tasksMu);
    tasksCv.wait(lock, [&] { return running == 0; });
    reapLocked();
  }

  void runJob(const Context& runCtx, const Message& m) {
    logger::Info("📥 Job: {} (uuid={})", m.type, m.jobUUID);
    if (!self.Handler) {
      respond(m.jobUUID, false, std::nullopt, "no job handler registered");
      return;
    }
    // The deadline counts from the run, not from the connection the request came on.
    auto [jobCtx, cancel] = base::WithTimeout(runCtx, self.tuning.jobDeadline);
    base::Result<JobResult> r = base::Fail(Error(""));
    try {
      r = self.Handler(jobCtx, m.type, m.params, m.doctorID);
    } catch (const std::exception& e) {
      r = base::Fail(base::Errorf("job {} nije uspio: {}", m.type, e.what()));
    }
    cancel();
    if (!r) {
      logger::Warn("Job {} failed: {}", m.type, r.error());
      respond(m.jobUUID, false, std::nullopt, r.error().Text());
      return;
    }
    respond(m.jobUUID, true, *r, "");
  }

  // Sends the response now, or keeps it for the next connection when none is open.
  void respond(const std::string& jobUUID, bool ok, const JobResult& data, std::string_view error) {
    std::string frame = JobResponseFrame(jobUUID, ok, data, error);
    std::lock_guard lock(mu);
    if (open) {
      auto r = writeLocked(frame);
      if (r) return;
      open = false;  // the connection is broken; its reader will notice and reconnect
      logger::Error("Failed to send job response: {} — odgovor čeka sljedeću konekciju", r.error());
    } else {
      logger::Warn("Job odgovor {} čeka sljedeću konekciju s hubom", jobUUID);
    }
    keepLocked(jobUUID, std::move(frame));
  }

  void stop() {
    stopped = true;
    std::shared_ptr<detail::Conn> c;
    {
      std::lock_guard lock(stopMu);
      if (cancelLink) cancelLink();
      c = current;
    }
    if (c) asio::post(ioc, [c] { c->Close(); });
  }

  void shutdown() {
    waitJobs();
    {
      std::lock_guard lock(mu);
      if (!kept.empty()) {
        logger::Error("{} job odgovora nije isporučeno: veza s hubom nije ponovno uspostavljena", kept.size());
      }
    }
    work.reset();
    ioc.stop();
    ioThread.join();
  }
};

Client::Client(std::string url, std::string token, std::string version, JobHandler handler)
    : URL(std::move(url)),
      Token(std::move(token)),
      Version(std::move(version)),
      Handler(std::move(handler)),
      impl_(std::make_unique<Impl>(*this)) {}

Client::~Client() { impl_->shutdown(); }

void Client::Run(const Context& runCtx) { impl_->run(runCtx); }
void Client::Stop() { impl_->stop(); }
void Client::WaitJobs() { impl_->waitJobs(); }

std::unique_ptr<Client> New(std::string url, std::string token, std::string version, JobHandler handler) {
  return std::make_unique<Client>(std::move(url), std::move(token), std::move(version), std::move(handler));
}

}  // namespace ws
