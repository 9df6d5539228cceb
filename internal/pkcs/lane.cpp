#include "pkcs/lane.h"

#include <exception>

namespace pkcs {

struct Lane::Job {
  enum class Phase { Queued, Running, Done, Left };
  Work work;
  Phase phase = Phase::Queued;
  base::Result<std::string> result;
  bool last = false;
};

struct Lane::State {
  std::mutex mu;
  std::condition_variable work;  // the lane waits here for a job
  std::condition_variable done;  // callers wait here for their result
  std::deque<std::shared_ptr<Job>> queue;
  std::shared_ptr<Job> running;
  bool stopped = false;    // no further calls are taken
  bool abandoned = false;  // given up on while stuck in a call: it does nothing more
  bool finished = false;   // the last job ran
};

namespace {

// A job's work, whatever it throws turned into its error.
base::Result<std::string> runGuarded(const Lane::Work& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("card call failed: {}", e.what()));
  } catch (...) {
    return base::Fail(base::Error("card call failed"));
  }
}

}  // namespace

Lane::Lane() : st_(std::make_shared<State>()), thread_([st = st_] { serve(st); }) {}

Lane::~Lane() {
  if (thread_.joinable()) Stop([]() -> base::Result<std::string> { return std::string(); }, base::Error("closed"),
                               std::chrono::seconds(2));
}

void Lane::serve(const std::shared_ptr<State>& st) {
  std::unique_lock l(st->mu);
  for (;;) {
    st->work.wait(l, [&] { return !st->queue.empty(); });
    std::shared_ptr<Job> job = std::move(st->queue.front());
    st->queue.pop_front();
    if (job->phase != Job::Phase::Queued) continue;  // its caller left before it started
    job->phase = Job::Phase::Running;
    st->running = job;
    l.unlock();
    auto result = runGuarded(job->work);
    l.lock();
    st->running.reset();
    if (st->abandoned) return;
    if (job->phase == Job::Phase::Running) {
      job->result = std::move(result);
      job->phase = Job::Phase::Done;
    }
    if (job->last) st->finished = true;
    st->done.notify_all();
    if (job->last) return;
  }
}

base::Result<std::string> Lane::Call(const base::Context& ctx, Work work, const base::Error& closed) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  // A cancellation wakes the wait; the hook takes the mutex first, so the wake cannot fall
  // between a look at the context and the wait. Made before the mutex is taken, since it
  // runs at once on a context already cancelled.
  auto wake = ctx.OnCancel([st = st_] {
    { std::lock_guard g(st->mu); }
    st->done.notify_all();
  });
  const auto deadline = ctx.Deadline();
  std::unique_lock l(st_->mu);
  if (st_->stopped) return base::Fail(closed);
  st_->queue.push_back(job);
  st_->work.notify_one();
  while (job->phase != Job::Phase::Done) {
    if (auto err = ctx.Err()) {
      job->phase = Job::Phase::Left;
      return base::Fail(*err);
    }
    if (deadline) {
      st_->done.wait_until(l, *deadline);
    } else {
      st_->done.wait(l);
    }
  }
  return std::move(job->result);
}

bool Lane::Stop(Work last, const base::Error& closed, std::chrono::milliseconds grace) {
  if (!thread_.joinable()) return true;
  auto job = std::make_shared<Job>();
  job->work = std::move(last);
  job->last = true;
  std::unique_lock l(st_->mu);
  st_->stopped = true;
  for (auto& queued : st_->queue) {
    queued->phase = Job::Phase::Done;
    queued->result = base::Fail(closed);
  }
  st_->queue.clear();
  if (st_->running && st_->running->phase == Job::Phase::Running) {
    st_->running->phase = Job::Phase::Done;
    st_->running->result = base::Fail(closed);
  }
  st_->queue.push_back(job);
  st_->work.notify_one();
  st_->done.notify_all();
  const bool finished = st_->done.wait_for(l, grace, [&] { return st_->finished; });
  if (!finished) st_->abandoned = true;
  l.unlock();
  // A thread stuck in a card call would never be joined: it is detached and left to end
  // with the process, which then exits without the module's static destructors
  // (pkcs::CallAbandoned).
  if (finished) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return finished;
}

}  // namespace pkcs
