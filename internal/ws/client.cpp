#include "ws/client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "logger/logger.h"
#include "ws/bounds.h"
#include "ws/conn.h"
#include "ws/tasks.h"

namespace ws {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using detail::Bounds;
using std::chrono::steady_clock;

namespace {

// What the I/O thread tells the thread that runs a connection: that thread blocks until it
// is told something or the context it waits with ends. The fields are guarded by mu.
struct Events {
  std::mutex mu;
  bool dialed = false;
  base::Result<> dial;
  bool dialTimedOut = false;
  std::deque<std::pair<std::int64_t, std::int64_t>> authed;  // "auth.ok" (bridge_id, org_id) not yet reported
  bool ended = false;
  std::optional<Error> endErr;  // nothing: the link was stopped

  // Changes the fields with `change` and wakes the waiting thread.
  template <class F>
  void tell(F&& change) {
    std::lock_guard lock(mu);
    change();
    told_ = true;
    if (wake_) wake_();
  }

  // Returns once told since the last wait, or when `ctx` ends.
  void wait(const Context& ctx) {
    std::optional<Context> until;
    {
      std::lock_guard lock(mu);
      if (told_) {
        told_ = false;
        return;
      }
      auto [c, cancel] = base::WithCancel(ctx);
      until = c;
      wake_ = cancel;
    }
    until->Wait();
    std::lock_guard lock(mu);
    wake_ = nullptr;
    told_ = false;
  }

 private:
  bool told_ = false;
  base::CancelFunc wake_;
};

// What a block of `n` bytes costs on the heap: glibc's malloc rounds it up to 16 bytes
// and adds 8 of its own.
constexpr std::size_t heapBlock(std::size_t n) { return (n + 8 + 15) & ~std::size_t{15}; }

std::size_t stringHeap(const std::string& s) {
  return s.capacity() > std::string().capacity() ? heapBlock(s.capacity() + 1) : 0;
}

// What a decoded JSON tree holds on the heap, node by node: a tree of many small values
// occupies many times its JSON text.
std::size_t treeHeap(const base::json::Value& v) {
  using Value = base::json::Value;
  // A map node: the tree links (colour and three pointers) and the key-value pair.
  constexpr std::size_t kMapNode = 32 + sizeof(Value::object_t::value_type);
  switch (v.type()) {
    case Value::value_t::object: {
      std::size_t n = heapBlock(sizeof(Value::object_t));
      for (const auto& [key, e] : v.get_ref<const Value::object_t&>()) n += heapBlock(kMapNode) + stringHeap(key) + treeHeap(e);
      return n;
    }
    case Value::value_t::array: {
      const auto& a = v.get_ref<const Value::array_t&>();
      std::size_t n = heapBlock(sizeof(Value::array_t)) + (a.capacity() ? heapBlock(a.capacity() * sizeof(Value)) : 0);
      for (const auto& e : a) n += treeHeap(e);
      return n;
    }
    case Value::value_t::string:
      return heapBlock(sizeof(std::string)) + stringHeap(v.get_ref<const std::string&>());
    case Value::value_t::binary:
      return heapBlock(sizeof(Value::binary_t)) + heapBlock(v.get_binary().capacity());
    default:
      return 0;
  }
}

}  // namespace

struct Client::Impl {
  explicit Impl(Client& c) : self(c), work(asio::make_work_guard(ioc)) {
    ioThread = std::thread([this] { ioc.run(); });
  }

  Client& self;
  // Made on the first wss:// connection; outlives every connection.
  std::unique_ptr<asio::ssl::context> tls;
  detail::Tasks tasks;
  // Owns every connection's state; one thread runs it and blocks in the kernel when idle.
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;

  struct Outgoing {
    enum Kind : std::uint8_t { Response, Heartbeat, Auth, Other };
    Outgoing(std::string f, Kind k, std::string id = {})
        : frame(std::move(f)),
          jobUUID(std::move(id)),
          count{k == Response, sizeof(Outgoing) + stringHeap(frame) + stringHeap(jobUUID)},
          kind(k) {}
    std::string frame;
    std::string jobUUID;  // of a job response, which is kept for the next connection when it cannot be written
    Bounds::Item count;   // queued or kept, until it is written
    Kind kind;
  };

  // One connection.
  struct Link {
    Link(std::shared_ptr<detail::Conn> c, Context ctx) : conn(std::move(c)), runCtx(std::move(ctx)) {}
    const std::shared_ptr<detail::Conn> conn;
    const Context runCtx;
    Events ev;
    // I/O thread only. Frames are written one after another in the order they were queued.
    std::deque<Outgoing> queue;
    bool draining = false;
    bool dialTimedOut = false;
    std::unique_ptr<asio::steady_timer> heartbeat;
    bool heartbeatOff = false;
  };

  struct Job {
    Message m;
    Context runCtx;
    steady_clock::time_point arrival;
    Bounds::Item count;  // In until it is answered
    bool card;
  };

  // What a job occupies once decoded: its strings and parameters as they lie on the heap,
  // and its bookkeeping (its place in a waiting queue, then a worker's task, and its context).
  static std::size_t occupies(const Message& m) {
    constexpr std::size_t kBookkeeping = 2 * sizeof(Job) + sizeof(std::function<void()>) + 256;
    std::size_t n = kBookkeeping + treeHeap(m.params) + treeHeap(m.data);
    for (const std::string* s : {&m.kind, &m.jobUUID, &m.type, &m.status, &m.error, &m.reason}) n += stringHeap(*s);
    return n;
  }

  // --- I/O thread only ---
  std::shared_ptr<Link> current;  // being dialled or served; what Stop closes
  bool open = false;              // current is served; what was kept is queued ahead of anything new
  std::deque<Outgoing> kept;      // job responses waiting for a connection, oldest first
  std::shared_ptr<Link> parked;  // whose reading waits for the bounds to free up
  // The jobs read and the frames not yet written; set by run before the first connection.
  Bounds bounds{kMaxKeptResponses, kMaxKeptBytes};
  // Jobs wait here for their lane (general, card) while the lanes are full, and while the
  // bounds hold starts back, so that jobs already read cannot pile up answers the hub has
  // not taken yet.
  std::deque<Job> waiting[2];
  // At-once jobs wait only while the bounds hold starts back.
  std::deque<Job> waitingHere;
  std::size_t running[2] = {0, 0};
  // Once the link has stopped, nothing it still holds can be delivered: job responses are
  // counted here and freed, and waiting jobs end without running. `stopWhy` says why, for
  // the stop line.
  std::size_t undelivered = 0;
  std::string stopWhy;

  // Jobs received and not yet answered, for WaitJobs.
  std::mutex jobsMu;
  std::condition_variable jobsCv;
  std::size_t jobsOpen = 0;

  // What Stop cancels.
  std::mutex stopMu;
  base::CancelFunc cancelLink;
  std::optional<std::string> hubStopped;  // guarded by stopMu: what OnStopped is told
  std::atomic<bool> stopped{false};

  std::thread ioThread;  // runs ioc; started last, joined by shutdown

  // --- the link, on the thread that calls Run ---

  void run(const Context& runCtx) {
    tasks.Configure(self.tuning.maxJobs, self.tuning.workerIdle);
    // The I/O thread counts nothing before the first connection, spawned below.
    bounds = Bounds(self.tuning.maxKeptResponses, self.tuning.maxKeptBytes);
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
    std::optional<std::string> why;
    {
      std::lock_guard lock(stopMu);
      cancelLink = nullptr;
      cancel();
      why = std::move(hubStopped);
    }
    if (why && self.OnStopped) self.OnStopped(*why);
  }

  std::optional<Error> connectAndServe(const Context& runCtx, const Context& linkCtx) {
    logger::Info("Spajanje na {} ...", base::HideURLPasswords(self.URL));
    auto target = detail::ParseURL(self.URL);
    if (!target) return base::Wrap(target.error(), "dial");
    if (target->tls && !tls) tls = detail::MakeTLSContext();
    auto l = std::make_shared<Link>(detail::MakeConn(ioc, *target, tls.get(), self.tuning.writeTimeout), runCtx);
    l->conn->onWriteTimeout = [this, weak = std::weak_ptr<Link>(l)](const Error& err) {
      if (auto l = weak.lock()) endWith(*l, err);
    };
    asio::co_spawn(ioc, serve(l), asio::detached);
    // However the service ends, the I/O thread closes the connection, before it serves the next.
    struct Finish {
      Impl& impl;
      std::shared_ptr<Link> l;
      ~Finish() {
        asio::post(impl.ioc, [&impl = impl, l = std::move(l)] { impl.finish(l); });
      }
    } finish{*this, l};

    if (auto err = awaitDial(*l, runCtx, linkCtx)) return base::Wrap(*err, "dial");

    // Reports each "auth.ok" here, on the link's own thread, until the connection ends.
    for (;;) {
      std::deque<std::pair<std::int64_t, std::int64_t>> authed;
      {
        std::lock_guard lock(l->ev.mu);
        authed.swap(l->ev.authed);
      }
      for (auto [bridge, org] : authed) {
        logger::Info("✅ Authenticated bridge_id={} org_id={}", bridge, org);
        if (self.OnStatus) self.OnStatus(true, fmt::format("Bridge {} (org {})", bridge, org));
      }
      {
        std::lock_guard lock(l->ev.mu);
        if (l->ev.ended && l->ev.authed.empty()) return l->ev.endErr;
      }
      if (auto err = runCtx.Err()) return err;
      l->ev.wait(runCtx);
    }
  }

  // Waits for the opening of `l`, which the I/O thread bounds by the opening time-out; the
  // run context and Stop call it off.
  std::optional<Error> awaitDial(Link& l, const Context& runCtx, const Context& linkCtx) {
    bool aborted = false;
    for (;;) {
      l.ev.wait(aborted ? Context::Background() : linkCtx);
      {
        std::lock_guard lock(l.ev.mu);
        if (l.ev.dialed) break;
      }
      if (!aborted && linkCtx.Done()) {
        aborted = true;
        asio::post(ioc, [c = l.conn] { c->Close(); });
      }
    }
    std::lock_guard lock(l.ev.mu);
    if (l.ev.dial) return std::nullopt;
    if (l.ev.dialTimedOut) return Error("i/o timeout");
    if (auto err = runCtx.Err()) return *err;
    if (aborted) return base::ErrCanceled();
    return l.ev.dial.error();
  }

  // --- the connection, on the I/O thread ---

  // Opens `l` within the opening time-out, then sends "auth" and what was kept; reading
  // starts once "auth" is written.
  asio::awaitable<void> serve(std::shared_ptr<Link> l) {
    current = l;
    base::Result<> r = base::Fail(base::ErrCanceled());
    if (!stopped) {
      asio::steady_timer dialTimer(ioc);
      dialTimer.expires_after(self.tuning.dialTimeout);
      dialTimer.async_wait([l](boost::system::error_code ec) {
        if (ec) return;
        l->dialTimedOut = true;
        l->conn->Close();
      });
      r = co_await l->conn->Open();
      dialTimer.cancel();
    }
    const bool ok = r.has_value();
    l->ev.tell([&] {
      l->ev.dialed = true;
      l->ev.dial = std::move(r);
      l->ev.dialTimedOut = l->dialTimedOut;
    });
    if (!ok) co_return;
    parked = nullptr;
    queue(l, Outgoing(AuthFrame(self.Token, self.Version), Outgoing::Auth));
    if (!kept.empty()) {
      logger::Info("📤 Šaljem {} zadržanih job odgovora", kept.size());
      for (auto& k : kept) queue(l, std::move(k));
      kept.clear();
    }
    open = true;
  }

  void finish(const std::shared_ptr<Link>& l) {
    if (current == l) {
      // The run's end closes the connection it served: what it leaves is the stop's doing.
      if (open && l->runCtx.Done()) stoppedBecause(kClosedByStop);
      current = nullptr;
      open = false;
    }
    if (parked == l) parked = nullptr;
    l->heartbeatOff = true;
    if (l->heartbeat) l->heartbeat->cancel();
    l->conn->Close();
  }

  // Ends the service of `l` with `err` (nothing: the link was stopped); the first ending counts.
  void endWith(Link& l, std::optional<Error> err) {
    l.ev.tell([&] {
      if (l.ev.ended) return;
      l.ev.ended = true;
      l.ev.endErr = std::move(err);
    });
  }

  asio::awaitable<void> readLoop(std::shared_ptr<Link> l) {
    for (;;) {
      if (stopped) {
        endWith(*l, std::nullopt);
        co_return;
      }
      if (bounds.ReadPaused()) {
        // resumeReading lets it go on; meanwhile a hub that goes away still ends the service.
        parked = l;
        if (auto r = co_await l->conn->AwaitEnd(); !r) {
          endWith(*l, base::Wrap(r.error(), "read"));
          co_return;
        }
        continue;
      }
      auto frame = co_await l->conn->Read();
      if (!frame) {
        endWith(*l, base::Wrap(frame.error(), "read"));
        co_return;
      }
      auto msg = DecodeMessage(*frame);
      if (!msg) {
        endWith(*l, base::Wrap(msg.error(), "read"));
        co_return;
      }
      handle(l, std::move(*msg));
    }
  }

  // Called wherever what is held goes down.
  void resumeReading() {
    if (parked && !bounds.ReadPaused()) std::exchange(parked, nullptr)->conn->StopAwaitingEnd();
  }

  void handle(const std::shared_ptr<Link>& l, Message m) {
    if (m.kind == "job.request") {
      receiveJob(l->runCtx, std::move(m));
    } else if (m.kind == "ping") {
      queue(l, Outgoing(R"({"kind":"pong"})", Outgoing::Other));
    } else if (m.kind == "auth.ok") {
      l->ev.tell([&] { l->ev.authed.emplace_back(m.bridgeID, m.orgID); });
    } else if (m.kind == "auth.error") {
      logger::Error("❌ Auth error: {}", logger::Cut(m.reason));
      stopByHub(kTokenRefused, "Auth error: " + logger::Cut(m.reason));
    } else if (m.kind == "revoked") {
      logger::Error("❌ Bridge revoked by admin");
      stopByHub(kRevoked, "Bridge revoked by admin");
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
      queue(l, Outgoing(R"({"kind":"heartbeat"})", Outgoing::Heartbeat));
    }
  }

  // --- writing, on the I/O thread ---

  void queue(const std::shared_ptr<Link>& l, Outgoing out) {
    bounds.Move(out.count, Bounds::Queued);
    l->queue.push_back(std::move(out));
    if (l->draining) return;
    l->draining = true;
    asio::co_spawn(ioc, drain(l), asio::detached);
  }

  asio::awaitable<void> drain(std::shared_ptr<Link> l) {
    // Frames queued together leave together: one TCP segment for many responses.
    bool gathering = false;
    while (!l->queue.empty()) {
      if (!gathering && l->queue.size() > 1) {
        l->conn->Gather(true);
        gathering = true;
      }
      Outgoing out = std::move(l->queue.front());
      l->queue.pop_front();
      auto r = co_await l->conn->Write(out.frame);
      if (!r) {
        notWritten(l, std::move(out), r.error());
      } else {
        bounds.Move(out.count, Bounds::None);
        if (out.kind == Outgoing::Auth) {
          asio::co_spawn(ioc, readLoop(l), asio::detached);
          asio::co_spawn(ioc, heartbeatLoop(l), asio::detached);
        }
      }
      startWaitingJobs();
      resumeReading();
    }
    if (gathering) l->conn->Gather(false);
    l->draining = false;
  }

  // A frame that could not be written: the connection is broken. A job response is tried
  // on a newer connection when one is open, else kept for the next one; the read bound
  // leaves room for every one.
  void notWritten(const std::shared_ptr<Link>& l, Outgoing out, const Error& err) {
    if (out.kind == Outgoing::Auth) endWith(*l, base::Wrap(err, "send auth"));
    endWith(*l, base::Wrap(err, "write"));
    if (out.kind == Outgoing::Heartbeat && !l->heartbeatOff) {
      logger::Debug("heartbeat send failed: {}", err);
      l->heartbeatOff = true;
    }
    if (out.kind != Outgoing::Response) {
      bounds.Move(out.count, Bounds::None);
      return;
    }
    if (!stopped) logger::Error("Failed to send job response: {}", err);
    respond(std::move(out), l.get());
  }

  // Queues a job response on the open connection (unless that is `failedOn`), or keeps it
  // for the next one; once the link has stopped, no connection comes and it is counted.
  void respond(Outgoing out, const Link* failedOn = nullptr) {
    if (stopped) {
      drop(out);
    } else if (open && current.get() != failedOn) {
      queue(current, std::move(out));
    } else {
      logger::Warn("Job odgovor {} čeka sljedeću konekciju s hubom", logger::Cut(out.jobUUID));
      bounds.Move(out.count, Bounds::Kept);
      kept.push_back(std::move(out));
    }
  }

  void drop(Outgoing& out) {
    bounds.Move(out.count, Bounds::None);
    ++undelivered;
  }

  // --- jobs ---

  // A job request read on the I/O thread: it waits for its lane, or starts at once.
  void receiveJob(const Context& runCtx, Message m) {
    {
      std::lock_guard lock(jobsMu);
      ++jobsOpen;
    }
    m.data = nullptr;  // not read for a job
    const bool card = classify(self.CardBound, m);
    Job j{std::move(m), runCtx, steady_clock::now(), {}, card};
    j.count = {1, occupies(j.m)};
    bounds.Move(j.count, Bounds::In);
    if (!card && classify(self.AtOnce, j.m)) {
      if (waitingHere.empty() && !bounds.StartsHeld() && !stopped) {
        answerHere(j);
      } else {
        waitingHere.push_back(std::move(j));
        startWaitingJobs();
      }
      return;
    }
    waiting[card].push_back(std::move(j));
    startWaitingJobs();
  }

  // A classifier's verdict; one that throws says no.
  static bool classify(const JobClassifier& f, const Message& m) {
    if (!f) return false;
    try {
      return f(m.type, m.params);
    } catch (...) {
      return false;
    }
  }

  // Starts waiting jobs, oldest first, while the bounds allow: at-once jobs need no worker,
  // so the running jobs never hold them back. Once the link has stopped, they all end.
  void startWaitingJobs() {
    const auto& t = self.tuning;
    if (stopped) {
      endWaitingJobs();
      return;
    }
    while (!waitingHere.empty() && !bounds.StartsHeld()) {
      Job j = std::move(waitingHere.front());
      waitingHere.pop_front();
      answerHere(j);
    }
    for (;;) {
      if (bounds.StartsHeld() || running[0] + running[1] >= t.maxJobs) return;
      const bool general = !waiting[0].empty();
      const bool card = !waiting[1].empty() && running[1] < t.maxCardJobs;
      if (!general && !card) return;
      const int lane = general && card ? waiting[1].front().arrival < waiting[0].front().arrival : card;
      Job j = std::move(waiting[lane].front());
      waiting[lane].pop_front();
      std::string jobUUID = j.m.jobUUID;
      Bounds::Item count = j.count;
      ++running[lane];
      auto started = tasks.Start([this, j = std::move(j)]() mutable { runJob(std::move(j)); });
      if (started) continue;
      --running[lane];
      logger::Error("Job {} nije pokrenut: {}", logger::Cut(jobUUID), started.error());
      std::string frame = JobResponseFrame(jobUUID, false, std::nullopt, started.error().Text());
      answered(count, std::move(jobUUID), std::move(frame));
      jobAnswered();
    }
  }

  // Ends every waiting job without running it: the link has stopped, so no answer could
  // reach the hub. Each counts as an undelivered answer.
  void endWaitingJobs() {
    std::size_t n = 0;
    for (auto* q : {&waitingHere, &waiting[0], &waiting[1]}) {
      for (Job& j : *q) bounds.Move(j.count, Bounds::None);
      n += q->size();
      q->clear();
    }
    if (n == 0) return;
    undelivered += n;
    jobAnswered(n);
  }

  // Runs an at-once job here: two wake-ups would cost more than the job.
  void answerHere(Job& j) {
    std::string frame = answer(j);
    answered(j.count, std::move(j.m.jobUUID), std::move(frame));
    jobAnswered();
  }

  // A job's response takes the job's place in the bounds.
  void answered(Bounds::Item& job, std::string jobUUID, std::string frame) {
    bounds.Move(job, Bounds::None);
    respond(Outgoing(std::move(frame), Outgoing::Response, std::move(jobUUID)));
  }

  // Runs on a job worker; hands the response to the I/O thread with one post.
  void runJob(Job j) {
    std::string frame = answer(j);
    handBack(Done{int(j.card), j.count, std::move(j.m.jobUUID), std::move(frame)});
  }

  // Runs the job and gives its response frame.
  std::string answer(Job& j) {
    Message& m = j.m;
    if (logger::CurrentLevel() <= logger::LevelInfo) {  // the line is not formatted for nothing
      logger::Info("📥 Job: {} (uuid={})", logger::Cut(m.type), logger::Cut(m.jobUUID));
    }
    std::string frame;
    if (!self.Handler) {
      frame = JobResponseFrame(m.jobUUID, false, std::nullopt, "no job handler registered");
    } else {
      // The deadline counts from the request's arrival and derives from the run, not from
      // the connection the request came on.
      auto [jobCtx, cancel] = base::WithDeadline(j.runCtx, j.arrival + self.tuning.jobDeadline);
      base::Result<JobResult> r = base::Fail(Error(""));
      if (auto err = jobCtx.Err()) {
        r = base::Fail(*err);  // it ended while the job waited for a worker
      } else if (stopped) {
        r = base::Fail(base::ErrCanceled());  // the link stopped before a worker took it up
      } else {
        try {
          r = self.Handler(jobCtx, m.type, m.params, m.doctorID);
        } catch (const std::exception& e) {
          r = base::Fail(base::Errorf("job {} nije uspio: {}", m.type, e.what()));
        } catch (...) {
          r = base::Fail(base::Errorf("job {} nije uspio: nepoznata iznimka", m.type));
        }
      }
      cancel();
      m.params = nullptr;  // a large request is freed before its answer is queued
      if (!r) {
        logger::Warn("Job {} failed: {}", logger::Cut(m.type), logger::Cut(r.error().Text(), 2000));
        frame = JobResponseFrame(m.jobUUID, false, std::nullopt, r.error().Text());
      } else {
        frame = JobResponseFrame(m.jobUUID, true, std::move(*r), "");
      }
    }
    return frame;
  }

  // A finished job on its way back to the I/O thread.
  struct Done {
    int lane;
    Bounds::Item count;
    std::string jobUUID;
    std::string frame;
  };
  // Responses that end close together travel in one post: a worker posts only when the I/O
  // thread has none pending, and that one takes every response handed back until it runs.
  std::mutex doneMu;
  std::vector<Done> done;  // guarded by doneMu
  bool donePosted = false;  // guarded by doneMu
  std::vector<Done> doneTaken;  // I/O thread only: the batch being queued, its room kept

  void handBack(Done d) {
    bool post;
    {
      std::lock_guard lock(doneMu);
      done.push_back(std::move(d));
      post = !donePosted;
      donePosted = true;
    }
    if (post) asio::post(ioc, [this] { jobsDone(); });
  }

  // On the I/O thread: the responses are queued and their places go to the next jobs.
  void jobsDone() {
    {
      std::lock_guard lock(doneMu);
      doneTaken.swap(done);
      donePosted = false;
    }
    for (auto& d : doneTaken) {
      --running[d.lane];
      answered(d.count, std::move(d.jobUUID), std::move(d.frame));
    }
    jobAnswered(doneTaken.size());
    doneTaken.clear();
    startWaitingJobs();
    resumeReading();
  }

  void jobAnswered(std::size_t n = 1) {
    std::lock_guard lock(jobsMu);
    jobsOpen -= n;
    if (jobsOpen == 0) jobsCv.notify_all();
  }

  void waitJobs() {
    std::unique_lock lock(jobsMu);
    jobsCv.wait(lock, [&] { return jobsOpen == 0; });
  }

  // --- stopping ---

  // Why the answers the link still held were not delivered, for the stop line.
  static constexpr std::string_view kNotReconnected = "veza s hubom nije ponovno uspostavljena";
  static constexpr std::string_view kClosedByStop = "Bridge je zaustavljen";
  static constexpr std::string_view kRevoked = "hub je opozvao Bridge";
  static constexpr std::string_view kTokenRefused = "hub je odbio token";

  // The first reason given counts.
  void stoppedBecause(std::string_view why) {
    if (stopWhy.empty()) stopWhy = why;
  }

  // On the I/O thread: the hub has ended the link for good; `shown` goes to OnStopped.
  void stopByHub(std::string_view why, std::string shown) {
    stoppedBecause(why);
    {
      std::lock_guard lock(stopMu);
      if (!hubStopped) hubStopped = std::move(shown);
    }
    stop();
  }

  void stop() {
    stopped = true;
    {
      std::lock_guard lock(stopMu);
      if (cancelLink) cancelLink();
    }
    asio::post(ioc, [this] {
      stoppedBecause(open ? kClosedByStop : kNotReconnected);
      // No connection comes: what was kept for one is counted, and no waiting job starts.
      for (auto& k : kept) drop(k);
      kept.clear();
      endWaitingJobs();
      // The service ends as after a failed read, also when reading is paused.
      if (!current) return;
      endWith(*current, base::Wrap(Error("use of closed network connection"), "read"));
      current->conn->Close();
    });
  }

  void shutdown() {
    stop();
    waitJobs();
    // Frames still queued fail on their closed connection and are counted.
    work.reset();
    ioThread.join();
    if (undelivered > 0) logger::Error("{} job odgovora nije isporučeno: {}", undelivered, stopWhy);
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
std::size_t Client::JobThreads() { return impl_->tasks.Threads(); }

std::unique_ptr<Client> New(std::string url, std::string token, std::string version, JobHandler handler) {
  return std::make_unique<Client>(std::move(url), std::move(token), std::move(version), std::move(handler));
}

}  // namespace ws
