#include "ws/tasks.h"

#include <algorithm>
#include <system_error>

namespace ws::detail {

Tasks::~Tasks() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (auto it : idle_) it->wake.notify_one();
    idle_.clear();
    all.splice(all.end(), workers_);
    ended_.clear();
    spare_.clear();
  }
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

base::Result<> Tasks::Start(std::function<void()> fn) {
  std::condition_variable* notify = nullptr;
  {
    std::lock_guard lock(mu_);
    joinEndedLocked();
    queue_.push_back(std::move(fn));
    // A worker on its way takes this one, or sends the next worker for it.
    if (onTheWay_ == 0 && !sendWorkerLocked(notify) && threadsLocked() == 0) {
      queue_.pop_back();
      return base::Fail(base::Error("no worker for the job: cannot start a thread"));
    }
    // Otherwise a busy worker takes it in turn.
  }
  if (notify) notify->notify_one();
  return {};
}

bool Tasks::sendWorkerLocked(std::condition_variable*& notify) {
  if (closing_) return false;  // the workers left run what is queued
  if (!idle_.empty()) {
    WorkerIt w = idle_.back();
    idle_.pop_back();
    w->woken = true;
    ++onTheWay_;
    notify = &w->wake;
    return true;
  }
  if (threadsLocked() >= maxThreads_) return false;
  const bool reuse = !spare_.empty();
  WorkerIt it = reuse ? spare_.back() : workers_.emplace(workers_.end());
  try {
    it->thread = std::thread([this, it] { loop(it); });
  } catch (const std::system_error&) {
    if (!reuse) workers_.erase(it);
    return false;
  }
  if (reuse) spare_.pop_back();
  ++onTheWay_;
  return true;
}

std::size_t Tasks::threadsLocked() const { return workers_.size() - ended_.size() - spare_.size(); }

void Tasks::Configure(std::size_t maxThreads, std::chrono::milliseconds idleLife) {
  std::lock_guard lock(mu_);
  maxThreads_ = maxThreads < 1 ? 1 : maxThreads;
  idleLife_ = idleLife;
}

std::size_t Tasks::Threads() {
  std::lock_guard lock(mu_);
  return threadsLocked();
}

void Tasks::loop(WorkerIt self) {
  std::unique_lock lock(mu_);
  --onTheWay_;  // started by sendWorkerLocked
  for (;;) {
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      std::condition_variable* notify = nullptr;
      if (!queue_.empty() && onTheWay_ == 0) sendWorkerLocked(notify);
      lock.unlock();
      if (notify) notify->notify_one();
      fn();
      fn = nullptr;
      lock.lock();
      continue;
    }
    if (closing_) return;
    self->woken = false;
    idle_.push_back(self);
    self->wake.wait_for(lock, idleLife_, [&] { return self->woken || closing_; });
    if (self->woken) {
      --onTheWay_;
      continue;
    }
    if (closing_) continue;  // the destructor took it off the idle stack
    // Idle too long and not sent for: this thread ends; the next Start joins it.
    idle_.erase(std::find(idle_.begin(), idle_.end(), self));
    ended_.push_back(self);
    return;
  }
}

void Tasks::joinEndedLocked() {
  for (auto it : ended_) {
    it->thread.join();
    spare_.push_back(it);
  }
  ended_.clear();
}

}  // namespace ws::detail
