#include "ws/tasks.h"

#include <system_error>

namespace ws::detail {

Tasks::~Tasks() {
  std::list<std::thread> all;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    all.swap(threads_);
    ended_.clear();
  }
  work_.notify_all();
  for (auto& t : all) t.join();
}

base::Result<> Tasks::Start(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  joinEndedLocked();
  queue_.push_back(std::move(fn));
  if (idle_ >= queue_.size()) {
    lock.unlock();
    work_.notify_one();
    return {};
  }
  if (threads_.size() - ended_.size() >= maxThreads_) return {};  // a busy worker takes it next
  auto it = threads_.emplace(threads_.end());
  try {
    *it = std::thread([this, it] { loop(it); });
  } catch (const std::system_error& e) {
    threads_.erase(it);
    if (!threads_.empty()) return {};  // a running worker takes it in turn
    queue_.pop_back();
    return base::Fail(base::Errorf("no worker for the job: {}", e.what()));
  }
  return {};
}

void Tasks::Configure(std::size_t maxThreads, std::chrono::milliseconds idleLife) {
  std::lock_guard lock(mu_);
  maxThreads_ = maxThreads < 1 ? 1 : maxThreads;
  idleLife_ = idleLife;
}

std::size_t Tasks::Threads() {
  std::lock_guard lock(mu_);
  return threads_.size() - ended_.size();
}

void Tasks::loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) return;
      ++idle_;
      bool woken = work_.wait_for(lock, idleLife_, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (!woken) {
        // Idle too long: this thread ends; the next Start joins it.
        ended_.push_back(self);
        return;
      }
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
  }
}

void Tasks::joinEndedLocked() {
  for (auto it : ended_) {
    it->join();
    threads_.erase(it);
  }
  ended_.clear();
}

}  // namespace ws::detail
