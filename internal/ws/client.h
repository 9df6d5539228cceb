// The hub link: one WebSocket connection to the hub at a time, authenticated with the
// agent's API token, kept alive with heartbeats and re-opened after every break. Each job
// request runs with its own context and is answered with one job response.
//
// Threads. The link's I/O thread (an io_context) owns every connection's state: it dials,
// reads, decodes, writes the queued frames, sends heartbeats, and holds the responses kept
// for the next connection, the backpressure counts and the jobs waiting to start; nothing
// else touches them, so they take no locks. It hands each job to a job worker once, and the
// worker hands the finished response back with one post; the I/O thread writes it. The
// thread that calls Run waits for each dial's outcome, reports status and paces
// reconnections, blocked in the kernel between events. Idle threads sleep: none waits by
// spinning or polling.
// - URL, Token, Version, Handler, CardBound, AtOnce, OnStatus, OnStopped and tuning are set
//   before Run and not changed while it runs.
// - Handler runs on a job worker and may block, except for a job AtOnce marks, which it
//   runs on the I/O thread. CardBound and AtOnce run on the I/O thread and must not block;
//   OnStatus and OnStopped run on the thread that calls Run.
// - A job AtOnce marks (one that does no I/O and ends in microseconds, such as the ping) is
//   answered on the I/O thread as soon as it is read: the two hand-offs would cost more than
//   the job. Only write backpressure holds it back, never the jobs that hold the workers;
//   but it is read like any job, so while reading is paused at a keep bound (below) it is
//   not read at all: with maxKeptResponses slow jobs read and unanswered, or more answers
//   than maxKeptBytes that the hub does not take, a ping waits until they are down to half.
// - Whatever Handler throws ends that job with a failed response, on either thread.
// - Stop, WaitJobs and JobThreads may be called from any thread, a job worker included
//   (WaitJobs not from a job).
//
// Card-bound jobs have a lane of their own: the dispatcher's classifier (CardBound, wired
// in by start-up) marks the jobs that will wait for the card; at most maxCardJobs of them
// run at once and the rest wait on the I/O thread, holding no worker, so a batch of signed
// sends never leaves the other jobs without workers. Every job but the at-once ones counts
// against maxJobs.
//
// Nothing the link has taken on is dropped while it runs. The jobs read and not yet
// answered, together with the responses waiting to be written or kept for the next
// connection, stay within maxKeptResponses in number; reading pauses there and goes on when
// they are down to half. A paused link still sees the hub end the connection. So every job
// the agent starts is answered on this connection or the next one, however the connection
// ends. (A response already written into a connection that breaks afterwards is lost with
// it: the hub does not acknowledge responses.) Once the link has stopped for good (Stop, a
// rejected token, a revocation), no connection follows: jobs still waiting end without
// running, responses are freed as they come, and the stop line counts them all. Jobs
// already running go on to their end.
//
// Memory. A job is counted by what it occupies once decoded (its parameter tree node by
// node, its strings and its bookkeeping), a response and any other frame by its buffer.
// Reading pauses once jobs and frames pass maxKeptBytes and goes on when they are down to
// half. Jobs wait to start while the frames queued on the open connection alone pass it (the
// hub takes them slower than the jobs answer), never for responses kept while no connection
// is open: the next connection may never come, and the jobs already read are the link's to
// answer. So the link holds about maxKeptBytes, plus the one frame that passed the bound
// and the read buffer it came in, plus what the responses of the jobs read outgrow their
// requests by: at most maxJobs responses while a connection is open, at most the jobs read
// (below maxKeptResponses) between connections. ws/bounds.h keeps these counts.
//
// Writes have a deadline of minutes, not seconds: a hub that stops reading for a couple of
// minutes loses nothing (the read pause bounds memory meanwhile), while a hub whose process
// hangs with its TCP connection open does not hold the link for good once a frame waits to
// be written. That is all it bounds: the link has no read deadline, so an idle connection
// to a hung hub (whose system still takes the heartbeats into its buffers) lasts until the
// system reports it broken.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ws/message.h"

namespace ws {

// Runs one job: the job's context, its kind, its parameters (an object, or null when the
// request had none) and the optional doctor id; a result or an error.
using JobHandler = std::function<base::Result<JobResult>(const base::Context& ctx, const std::string& kind,
                                                         const base::json::Value& params,
                                                         std::optional<std::int64_t> doctorID)>;

// Whether a job will wait for the card (its kind and parameters); runs on the I/O thread.
using JobClassifier = std::function<bool(const std::string& kind, const base::json::Value& params)>;

// Called with true after each "auth.ok" and with false after each connection that ended with an error.
using StatusCallback = std::function<void(bool connected, const std::string& info)>;

// Called once when the hub has stopped the link for good, with the reason ("Bridge revoked
// by admin", "Auth error: <the hub's reason>"); no connection follows.
using StoppedCallback = std::function<void(const std::string& why)>;

// The jobs read and not yet answered with the responses not yet written (queued, or kept
// while no connection is open): reading pauses at this many, and at this many bytes (see
// Memory above), going on once they are down to half.
inline constexpr std::size_t kMaxKeptResponses = 1000;
inline constexpr std::size_t kMaxKeptBytes = 64u << 20;

// Jobs that run at once; a job beyond this waits for a free worker, its deadline counting
// from its arrival.
inline constexpr std::size_t kMaxJobs = 256;
// Card-bound jobs that run at once: the card signs one at a time, so more would only hold
// workers while they queue for it.
inline constexpr std::size_t kMaxCardJobs = 8;
// The link's timings and limits. Only tests change them.
struct Tuning {
  std::chrono::milliseconds firstPause{5000};
  std::chrono::milliseconds maxPause{60000};
  std::chrono::milliseconds heartbeat{30000};
  std::chrono::milliseconds jobDeadline{60000};
  std::chrono::milliseconds dialTimeout{10000};
  // A frame write that makes no progress this long ends the connection like a read error.
  std::chrono::milliseconds writeTimeout{5 * 60000};
  std::size_t maxKeptResponses = kMaxKeptResponses;
  std::size_t maxKeptBytes = kMaxKeptBytes;
  std::size_t maxJobs = kMaxJobs;
  std::size_t maxCardJobs = kMaxCardJobs;
  // A job worker without a job this long ends.
  std::chrono::milliseconds workerIdle{30000};
};

class Client {
 public:
  Client(std::string url, std::string token, std::string version, JobHandler handler);
  // Stops the link, waits for the jobs that are still running and logs the responses that
  // were not delivered. Run must have returned.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::string URL;      // ws:// or wss:// address of the hub's WebSocket endpoint
  std::string Token;    // the agent's API token
  std::string Version;  // sent when authenticating
  JobHandler Handler;
  JobClassifier CardBound;  // absent: no job is card-bound
  JobClassifier AtOnce;     // absent: every job goes to a worker
  StatusCallback OnStatus;
  StoppedCallback OnStopped;  // absent: nobody is told
  Tuning tuning;

  // Connects, serves and reconnects until Stop is called or `runCtx` ends. Every job's
  // context derives from `runCtx`.
  void Run(const base::Context& runCtx);
  // Stops the link for good and closes the current connection; jobs waiting to start end
  // without running. Safe from any thread, any number of times.
  void Stop();
  // Blocks until every job received so far has ended and handed over its response. A job
  // that waits to start ends only when it starts or the link stops.
  void WaitJobs();
  // Job worker threads that exist now.
  std::size_t JobThreads();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Client> New(std::string url, std::string token, std::string version, JobHandler handler);

}  // namespace ws
