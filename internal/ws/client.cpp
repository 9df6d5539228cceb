#include "ws/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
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
  explicit Impl(Client& c)
      : self(c), tasks(c.tuning.maxJobs), work(asio::make_work_guard(ioc)), ioThread([this] { serveIO(); }) {}

  Client& self;
  // Made on the first wss:// connection; outlives every connection, queued ones included.
  std::unique_ptr<asio::ssl::context> tls;
  detail::Tasks tasks;
  // Every network operation runs on ioThread.
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::thread ioThread;

  struct Outgoing {
    enum Kind : std::uint8_t { Response, Heartbeat, Other };
    Outgoing(std::string f, Kind k, std::string id = {}, std::shared_ptr<std::promise<base::Result<>>> w = nullptr)
        : frame(std::move(f)), jobUUID(std::move(id)), kind(k), written(std::move(w)) {}
    std::string frame;
    std::string jobUUID;  // of a job response, which is kept for the next connection when it cannot be written
    Kind kind;
    std::shared_ptr<std::promise<base::Result<>>> written;  // the "auth" frame's outcome is awaited
  };

  // One connection. The I/O thread writes its frames one after another in the order they
  // were queued, so frames never interleave.
  struct Link {
    std::shared_ptr<detail::Conn> conn;
    Context runCtx = Context::Background();
    // Guarded by Impl::mu.
    std::deque<Outgoing> queue;
    bool draining = false;
    // How the connection's service ended, for the thread that runs it; guarded by evMu.
    std::mutex evMu;
    std::condition_variable evCv;
    std::deque<std::pair<std::int64_t, std::int64_t>> authed;  // "auth.ok" (bridge_id, org_id) not yet reported
    bool ended = false;
    std::optional<Error> endErr;  // nothing: the link was stopped
    // I/O thread only.
    std::unique_ptr<asio::steady_timer> heartbeat;
    bool heartbeatOff = false;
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
  std::shared_ptr<Link> parkedLink;  // whose reading waits for the bytes below to go down

  // Bytes of the job requests not yet answered and of the frames queued for writing.
  std::atomic<std::size_t> inBytes{0};
  std::atomic<std::size_t> outBytes{0};
  std::atomic<bool> readParked{false};
  // Job workers wait here before a job while the frames queued for writing pass the bound,
  // so that jobs already read cannot pile up answers either.
  std::mutex flowMu;
  std::condition_variable flowCv;
  std::atomic<int> flowWaiters{0};

  // What Stop closes and cancels. Kept apart from mu so that Stop never waits on the link.
  std::mutex stopMu;
  std::shared_ptr<detail::Conn> current;
  base::CancelFunc cancelLink;
  std::atomic<bool> stopped{false};

  // Runs the I/O thread. After work it keeps polling a short while before it sleeps in the
  // kernel: the answer of a job just handed to a worker, and the hub's next request, are
  // then taken without a wake-up.
  void serveIO() {
    constexpr std::chrono::microseconds kLookBeforeSleep{200};
    while (ioc.run_one() > 0) {
      auto until = steady_clock::now() + kLookBeforeSleep;
      while (!ioc.stopped()) {
        if (ioc.poll() > 0) {
          until = steady_clock::now() + kLookBeforeSleep;
        } else if (steady_clock::now() >= until) {
          break;
        }
      }
    }
  }

  // --- the link ---

  void run(const Context& runCtx) {
    tasks.SetMaxThreads(self.tuning.maxJobs);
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
    auto c = detail::MakeConn(ioc, *target, tls.get(), self.tuning.writeTimeout);
    auto l = std::make_shared<Link>();
    l->conn = c;
    l->runCtx = runCtx;
    c->onWriteTimeout = [this, weak = std::weak_ptr<Link>(l)](const Error& err) {
      if (auto l = weak.lock()) endWith(*l, err);
    };
    {
      std::lock_guard lock(stopMu);
      current = c;
    }
    if (auto err = dial(c, runCtx, linkCtx)) return base::Wrap(*err, "dial");

    struct Ending {
      Impl& impl;
      std::shared_ptr<Link> l;
      ~Ending() {
        {
          std::lock_guard lock(impl.mu);
          impl.open = false;
        }
        std::promise<void> done;
        asio::post(impl.ioc, [&] {
          l->heartbeatOff = true;
          if (l->heartbeat) l->heartbeat->cancel();
          l->conn->Close();
          done.set_value();
        });
        done.get_future().wait();
      }
    } ending{*this, l};

    {
      std::unique_lock lock(mu);
      link = l;
      parkedLink = nullptr;
      readParked = false;
      auto authWritten = std::make_shared<std::promise<base::Result<>>>();
      auto authFut = authWritten->get_future();
      queueLocked(l, Outgoing(AuthFrame(self.Token, self.Version), Outgoing::Other, {}, authWritten));
      queueKeptLocked(l);
      open = true;
      lock.unlock();
      if (auto r = authFut.get(); !r) return base::Wrap(r.error(), "send auth");
    }

    asio::co_spawn(ioc, readLoop(l), asio::detached);
    asio::co_spawn(ioc, heartbeatLoop(l), asio::detached);

    // Reports each "auth.ok" here, on the link's own thread, until the connection ends.
    std::unique_lock lock(l->evMu);
    for (;;) {
      while (!l->authed.empty()) {
        auto [bridge, org] = l->authed.front();
        l->authed.pop_front();
        lock.unlock();
        logger::Info("✅ Authenticated bridge_id={} org_id={}", bridge, org);
        if (self.OnStatus) self.OnStatus(true, fmt::format("Bridge {} (org {})", bridge, org));
        lock.lock();
      }
      if (l->ended) return l->endErr;
      if (auto err = runCtx.Err()) return err;
      // The run context has no way to wake this wait: it is looked at now and then.
      l->evCv.wait_for(lock, std::chrono::milliseconds(100));
    }
  }

  // Ends the service of `l` with `err` (nothing: the link was stopped); the first ending counts.
  void endWith(Link& l, std::optional<Error> err) {
    {
      std::lock_guard lock(l.evMu);
      if (l.ended) return;
      l.ended = true;
      l.endErr = std::move(err);
    }
    l.evCv.notify_all();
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

  // --- reading, on the I/O thread ---

  bool overBound() const { return inBytes + outBytes > self.tuning.maxBufferedBytes; }

  asio::awaitable<void> readLoop(std::shared_ptr<Link> l) {
    for (;;) {
      if (stopped) {
        endWith(*l, std::nullopt);
        co_return;
      }
      if (overBound() && park(l)) co_return;
      auto frame = co_await l->conn->Read();
      if (!frame) {
        endWith(*l, base::Wrap(frame.error(), "read"));
        co_return;
      }
      const std::size_t bytes = frame->size();
      auto msg = DecodeMessage(*frame);
      if (!msg) {
        endWith(*l, base::Wrap(msg.error(), "read"));
        co_return;
      }
      handle(l, std::move(*msg), bytes);
    }
  }

  // Stops reading until the buffered bytes are down to half the bound; false when they
  // already are and reading goes on.
  bool park(const std::shared_ptr<Link>& l) {
    {
      std::lock_guard lock(mu);
      parkedLink = l;
    }
    readParked = true;
    if (overBound() || !readParked.exchange(false)) return true;
    std::lock_guard lock(mu);
    parkedLink = nullptr;
    return false;
  }

  // Called wherever the buffered bytes go down.
  void resumeReading() {
    if (!readParked.load() || inBytes + outBytes > self.tuning.maxBufferedBytes / 2) return;
    if (!readParked.exchange(false)) return;
    std::shared_ptr<Link> l;
    {
      std::lock_guard lock(mu);
      l = std::move(parkedLink);
    }
    if (l) asio::co_spawn(ioc, readLoop(std::move(l)), asio::detached);
  }

  void handle(const std::shared_ptr<Link>& l, Message m, std::size_t bytes) {
    if (m.kind == "job.request") {
      startJob(l->runCtx, std::move(m), bytes);
    } else if (m.kind == "ping") {
      send(l, R"({"kind":"pong"})");
    } else if (m.kind == "auth.ok") {
      {
        std::lock_guard lock(mu);
        connected = true;
        bridgeID = m.bridgeID;
        orgID = m.orgID;
      }
      {
        std::lock_guard lock(l->evMu);
        l->authed.emplace_back(m.bridgeID, m.orgID);
      }
      l->evCv.notify_all();
    } else if (m.kind == "auth.error") {
      logger::Error("❌ Auth error: {}", logger::Cut(m.reason));
      stop();
    } else if (m.kind == "revoked") {
      logger::Error("❌ Bridge revoked by admin");
      stop();
    } else {
      logger::Debug("Unknown message kind: {}", logger::Cut(m.kind));
    }
  }

  asio::awaitable<void> heartbeatLoop(std::shared_ptr<Link> l) {
    if (l->heartbeatOff) co_return;  // the connection ended before this started
    l->heartbeat = std::make_unique<asio::steady_timer>(ioc);
    for (;;) {
      l->heartbeat->expires_after(self.tuning.heartbeat);
      auto [ec] = co_await l->heartbeat->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec || l->heartbeatOff) co_return;
      send(l, R"({"kind":"heartbeat"})", Outgoing::Heartbeat);
    }
  }

  // --- writing ---

  void send(const std::shared_ptr<Link>& l, std::string text, Outgoing::Kind kind = Outgoing::Other) {
    std::lock_guard lock(mu);
    queueLocked(l, Outgoing(std::move(text), kind));
  }

  // Queues one frame on `l`; mu must be held. The I/O thread is woken only when it is not
  // already writing this connection's frames.
  void queueLocked(const std::shared_ptr<Link>& l, Outgoing out) {
    outBytes += out.frame.size();
    l->queue.push_back(std::move(out));
    if (l->draining) return;
    l->draining = true;
    // Posted: started inline from the I/O thread it would take mu, which is held here.
    asio::post(ioc, [this, l] { asio::co_spawn(ioc, drain(l), asio::detached); });
  }

  asio::awaitable<void> drain(std::shared_ptr<Link> l) {
    std::deque<Outgoing> batch;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (l->queue.empty()) {
          l->draining = false;
          co_return;
        }
        batch.swap(l->queue);
      }
      for (; !batch.empty(); batch.pop_front()) {
        Outgoing& out = batch.front();
        auto r = co_await l->conn->Write(out.frame);
        outBytes -= out.frame.size();
        if (flowWaiters > 0) {
          { std::lock_guard lock(flowMu); }
          flowCv.notify_all();
        }
        if (!r) {
          notWritten(l, std::move(out), r.error());
        } else if (out.written) {
          out.written->set_value({});
        }
        resumeReading();
      }
    }
  }

  // A frame that could not be written: the connection is broken. A job response is tried
  // on a newer connection when one is open, else kept for the next one.
  void notWritten(const std::shared_ptr<Link>& l, Outgoing out, const Error& err) {
    endWith(*l, base::Wrap(err, "write"));
    if (out.written) out.written->set_value(base::Fail(err));
    if (out.kind == Outgoing::Heartbeat && !l->heartbeatOff) {
      logger::Debug("heartbeat send failed: {}", err);
      l->heartbeatOff = true;
    }
    if (out.kind != Outgoing::Response) return;
    std::lock_guard lock(mu);
    logger::Error("Failed to send job response: {}", err);
    if (open && link != l) {
      queueLocked(link, std::move(out));
      return;
    }
    logger::Warn("Job odgovor {} čeka sljedeću konekciju s hubom", logger::Cut(out.jobUUID));
    keepLocked(std::move(out.jobUUID), std::move(out.frame));
  }

  // Queues the responses kept while no connection was open right behind the "auth" frame.
  // mu must be held.
  void queueKeptLocked(const std::shared_ptr<Link>& l) {
    if (kept.empty()) return;
    logger::Info("📤 Šaljem {} zadržanih job odgovora", kept.size());
    for (auto& k : kept) {
      queueLocked(l, Outgoing(std::move(k.frame), Outgoing::Response, std::move(k.jobUUID)));
    }
    kept.clear();
    keptBytes = 0;
  }

  void keepLocked(std::string jobUUID, std::string frame) {
    keptBytes += frame.size();
    kept.push_back(Kept{std::move(jobUUID), std::move(frame)});
    while (kept.size() > 1 && (kept.size() > self.tuning.maxKeptResponses || keptBytes > self.tuning.maxKeptBytes)) {
      logger::Error("Failed to send job response: red čekanja je pun, odbačen odgovor joba {}",
                    logger::Cut(kept.front().jobUUID));
      keptBytes -= kept.front().frame.size();
      kept.pop_front();
    }
  }

  // Queues the response on the open connection, or keeps it for the next one.
  void respond(std::string jobUUID, bool ok, JobResult data, std::string_view error) {
    std::string frame = JobResponseFrame(jobUUID, ok, std::move(data), error);
    std::lock_guard lock(mu);
    if (open) {
      queueLocked(link, Outgoing(std::move(frame), Outgoing::Response, std::move(jobUUID)));
      return;
    }
    logger::Warn("Job odgovor {} čeka sljedeću konekciju s hubom", logger::Cut(jobUUID));
    keepLocked(std::move(jobUUID), std::move(frame));
  }

  // --- jobs ---

  // Hands the request to a job worker. Its bytes count against the read bound until it is answered.
  void startJob(const Context& runCtx, Message m, std::size_t bytes) {
    const auto arrival = steady_clock::now();
    inBytes += bytes;
    std::string jobUUID = m.jobUUID;
    auto started = tasks.Start([this, runCtx, m = std::move(m), arrival, bytes]() mutable {
      waitForWriter();
      runJob(runCtx, std::move(m), arrival);
      inBytes -= bytes;
      resumeReading();
    });
    if (started) return;
    logger::Error("Job {} nije pokrenut: {}", logger::Cut(jobUUID), started.error());
    respond(std::move(jobUUID), false, std::nullopt, started.error().Text());
    inBytes -= bytes;
  }

  void waitForWriter() {
    if (outBytes <= self.tuning.maxBufferedBytes) return;
    std::unique_lock lock(flowMu);
    ++flowWaiters;
    flowCv.wait(lock, [&] { return outBytes <= self.tuning.maxBufferedBytes / 2; });
    --flowWaiters;
  }

  void runJob(const Context& runCtx, Message m, steady_clock::time_point arrival) {
    logger::Info("📥 Job: {} (uuid={})", logger::Cut(m.type), logger::Cut(m.jobUUID));
    if (!self.Handler) {
      respond(std::move(m.jobUUID), false, std::nullopt, "no job handler registered");
      return;
    }
    // The deadline counts from the request's arrival and derives from the run, not from
    // the connection the request came on.
    auto [jobCtx, cancel] = base::WithDeadline(runCtx, arrival + self.tuning.jobDeadline);
    base::Result<JobResult> r = base::Fail(Error(""));
    if (auto err = jobCtx.Err()) {
      r = base::Fail(*err);  // it ended while the job waited for a worker
    } else {
      try {
        r = self.Handler(jobCtx, m.type, m.params, m.doctorID);
      } catch (const std::exception& e) {
        r = base::Fail(base::Errorf("job {} nije uspio: {}", m.type, e.what()));
      }
    }
    cancel();
    m.params = nullptr;  // a large request is freed before its answer is queued
    if (!r) {
      logger::Warn("Job {} failed: {}", logger::Cut(m.type), logger::Cut(r.error().Text(), 2000));
      respond(std::move(m.jobUUID), false, std::nullopt, r.error().Text());
      return;
    }
    respond(std::move(m.jobUUID), true, std::move(*r), "");
  }

  // --- stopping ---

  void stop() {
    stopped = true;
    std::shared_ptr<detail::Conn> c;
    {
      std::lock_guard lock(stopMu);
      if (cancelLink) cancelLink();
      c = current;
    }
    if (!c) return;
    // The service ends as after a failed read, also when reading is paused.
    asio::post(ioc, [this, c] {
      std::shared_ptr<Link> l;
      {
        std::lock_guard lock(mu);
        l = link;
      }
      if (l && l->conn == c) endWith(*l, base::Wrap(Error("use of closed network connection"), "read"));
      c->Close();
    });
  }

  void shutdown() {
    tasks.Wait();
    // Frames still queued fail on their closed connection and are counted as kept.
    work.reset();
    ioThread.join();
    std::lock_guard lock(mu);
    if (!kept.empty()) {
      logger::Error("{} job odgovora nije isporučeno: veza s hubom nije ponovno uspostavljena", kept.size());
    }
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
std::size_t Client::JobThreads() { return impl_->tasks.Threads(); }

std::unique_ptr<Client> New(std::string url, std::string token, std::string version, JobHandler handler) {
  return std::make_unique<Client>(std::move(url), std::move(token), std::move(version), std::move(handler));
}

}  // namespace ws
