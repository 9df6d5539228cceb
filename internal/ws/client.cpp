#include "ws/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_future.hpp>

#include "logger/logger.h"
#include "ws/conn.h"
#include "ws/tasks.h"

namespace ws {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using std::chrono::steady_clock;

struct Client::Impl {
  explicit Impl(Client& c) : self(c), work(asio::make_work_guard(ioc)), ioThread([this] { ioc.run(); }) {}

  Client& self;
  // Made on the first wss:// connection; outlives every connection, queued ones included.
  std::unique_ptr<asio::ssl::context> tls;
  // Every network operation runs on ioThread; the link's tasks hand it work and wait.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread ioThread;

  // One connection with its outgoing frames. The I/O thread writes them one after another
  // in the order they were queued, so frames never interleave.
  struct Outgoing {
    std::string frame;
    std::function<void(const base::Result<>&)> done;  // runs on the I/O thread
  };
  struct Link {
    std::shared_ptr<detail::Conn> conn;
    std::deque<Outgoing> queue;
    bool draining = false;
  };

  // Guards the fields below and every queueing of a frame.
  std::mutex mu;
  std::shared_ptr<Link> link;  // latest connection, never cleared
  bool open = false;           // link is being served; what was kept is queued ahead of anything new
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

  detail::Tasks tasks;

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

  // Queues one text frame on `l`; mu must be held. Nobody waits for the I/O thread while
  // holding mu, so the writer can take it to find its next frame.
  void queueLocked(const std::shared_ptr<Link>& l, std::string text, std::function<void(const base::Result<>&)> done) {
    l->queue.push_back(Outgoing{std::move(text), std::move(done)});
    if (l->draining) return;
    l->draining = true;
    asio::co_spawn(ioc, drain(l), asio::detached);
  }

  asio::awaitable<void> drain(std::shared_ptr<Link> l) {
    for (;;) {
      Outgoing out;
      {
        std::lock_guard lock(mu);
        if (l->queue.empty()) {
          l->draining = false;
          co_return;
        }
        out = std::move(l->queue.front());
        l->queue.pop_front();
      }
      auto r = co_await l->conn->Write(std::move(out.frame));
      out.done(r);
    }
  }

  // Queues `text` on the latest connection and waits until it is written. `lock` holds mu;
  // it is released while waiting and held again on return.
  base::Result<> writeAndWait(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Link>& l, std::string text) {
    if (!l) return base::Fail(Error("not connected"));
    auto written = std::make_shared<std::promise<base::Result<>>>();
    auto fut = written->get_future();
    queueLocked(l, std::move(text), [written](const base::Result<>& r) { written->set_value(r); });
    lock.unlock();
    auto r = fut.get();
    lock.lock();
    return r;
  }

  base::Result<> send(const base::json::Value& v) {
    std::unique_lock lock(mu);
    return writeAndWait(lock, link, base::json::Marshal(v));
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
      std::unique_lock lock(mu);
      link = std::make_shared<Link>();
      link->conn = c;
      auto l = link;
      auto authWritten = std::make_shared<std::promise<base::Result<>>>();
      auto authFut = authWritten->get_future();
      queueLocked(l, AuthFrame(self.Token, self.Version), [authWritten](const base::Result<>& r) { authWritten->set_value(r); });
      queueKeptLocked(l);
      open = true;
      lock.unlock();
      if (auto r = authFut.get(); !r) return base::Wrap(r.error(), "send auth");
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

    auto inbox = std::make_shared<Inbox>();
    asio::co_spawn(ioc, readLoop(c, inbox), asio::detached);
    for (;;) {
      if (stopped) return std::nullopt;
      if (auto err = runCtx.Err()) return err;
      auto frame = nextFrame(c, inbox);
      if (!frame) return base::Wrap(frame.error(), "read");
      auto msg = DecodeMessage(*frame);
      if (!msg) return base::Wrap(msg.error(), "read");
      handle(runCtx, std::move(*msg));
    }
  }

  // Frames the I/O thread has read ahead for the link task, which handles them in order.
  // Reading pauses while the link task is this many frames behind.
  static constexpr std::size_t kReadAhead = 64;
  struct Inbox {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<base::Result<std::string>> frames;  // a failed read is the last entry
    bool paused = false;
  };

  asio::awaitable<void> readLoop(std::shared_ptr<detail::Conn> c, std::shared_ptr<Inbox> in) {
    for (;;) {
      auto r = co_await c->Read();
      const bool failed = !r;
      bool paused;
      {
        std::lock_guard lock(in->mu);
        in->frames.push_back(std::move(r));
        paused = in->paused = !failed && in->frames.size() >= kReadAhead;
      }
      in->cv.notify_one();
      if (failed || paused) co_return;
    }
  }

  base::Result<std::string> nextFrame(const std::shared_ptr<detail::Conn>& c, const std::shared_ptr<Inbox>& in) {
    std::unique_lock lock(in->mu);
    in->cv.wait(lock, [&] { return !in->frames.empty(); });
    auto r = std::move(in->frames.front());
    in->frames.pop_front();
    if (in->paused && in->frames.size() < kReadAhead / 2) {
      in->paused = false;
      asio::co_spawn(ioc, readLoop(c, in), asio::detached);
    }
    return r;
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

  // Queues the responses kept while no connection was open right behind the "auth" frame.
  // mu must be held. One that cannot be written is kept again for the next connection.
  void queueKeptLocked(const std::shared_ptr<Link>& l) {
    if (kept.empty()) return;
    logger::Info("📤 Šaljem {} zadržanih job odgovora", kept.size());
    while (!kept.empty()) {
      Kept k = std::move(kept.front());
      kept.pop_front();
      keptBytes -= k.frame.size();
      std::string frame = k.frame;
      queueLocked(l, std::move(frame), [this, k = std::move(k)](const base::Result<>& r) mutable {
        if (r) return;
        std::lock_guard lock(mu);
        keepLocked(std::move(k.jobUUID), std::move(k.frame));
      });
    }
  }

  void keepLocked(std::string jobUUID, std::string frame) {
    keptBytes += frame.size();
    kept.push_back(Kept{std::move(jobUUID), std::move(frame)});
    while (kept.size() > 1 && (kept.size() > self.tuning.maxKeptResponses || keptBytes > self.tuning.maxKeptBytes)) {
      logger::Error("Failed to send job response: red čekanja je pun, odbačen odgovor joba {}", logger::Cut(kept.front().jobUUID));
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
      logger::Error("❌ Auth error: {}", logger::Cut(m.reason));
      stop();
    } else if (m.kind == "ping") {
      (void)send(base::json::Value{{"kind", "pong"}});
    } else if (m.kind == "revoked") {
      logger::Error("❌ Bridge revoked by admin");
      stop();
    } else if (m.kind == "job.request") {
      startJob(runCtx, std::move(m));
    } else {
      logger::Debug("Unknown message kind: {}", logger::Cut(m.kind));
    }
  }

  // --- job tasks ---

  void startJob(const Context& runCtx, Message m) {
    tasks.Start([this, runCtx, m = std::move(m)] { runJob(runCtx, m); });
  }

  void runJob(const Context& runCtx, const Message& m) {
    logger::Info("📥 Job: {} (uuid={})", logger::Cut(m.type), logger::Cut(m.jobUUID));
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
      logger::Warn("Job {} failed: {}", logger::Cut(m.type), logger::Cut(r.error().Text(), 2000));
      respond(m.jobUUID, false, std::nullopt, r.error().Text());
      return;
    }
    respond(m.jobUUID, true, *r, "");
  }

  // Sends the response now, or keeps it for the next connection when none is open.
  void respond(const std::string& jobUUID, bool ok, const JobResult& data, std::string_view error) {
    std::string frame = JobResponseFrame(jobUUID, ok, data, error);
    std::unique_lock lock(mu);
    std::shared_ptr<Link> tried;
    // A write that fails on a connection the link has already replaced is tried on the new one.
    while (open && link != tried) {
      tried = link;
      auto r = writeAndWait(lock, tried, frame);
      if (r) return;
      logger::Error("Failed to send job response: {}", r.error());
    }
    logger::Warn("Job odgovor {} čeka sljedeću konekciju s hubom", logger::Cut(jobUUID));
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
    tasks.Wait();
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
void Client::WaitJobs() { impl_->tasks.Wait(); }

std::unique_ptr<Client> New(std::string url, std::string token, std::string version, JobHandler handler) {
  return std::make_unique<Client>(std::move(url), std::move(token), std::move(version), std::move(handler));
}

}  // namespace ws
