#include "ws/tasks.h"

#include <system_error>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace ws::detail {

namespace {

// A worker that ends a job looks at the queue this long before it sleeps: a link that
// answers one job at a time sees the next request within a round trip to the hub, and
// taking it without a wake-up saves a thread hand-off per job. Only one worker looks.
constexpr std::chrono::microseconds kLookBeforeSleep{300};

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

Tasks::~Tasks() {
  Wait();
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
  queued_ = queue_.size();
  ++busy_;
  if (spinning_ >= queue_.size()) return {};  // a worker that is looking takes it
  if (idle_ >= queue_.size()) {
    lock.unlock();
    work_.notify_one();
    return {};
  }
  if (threads_.size() - ended_.size() >= maxThreads_) return {};  // waits for a busy worker
  auto it = threads_.emplace(threads_.end());
  try {
    *it = std::thread([this, it] { loop(it); });
  } catch (const std::system_error& e) {
    threads_.erase(it);
    if (!threads_.empty()) return {};  // a running worker takes it in turn
    queue_.pop_back();
    queued_ = queue_.size();
    if (--busy_ == 0) done_.notify_all();
    return base::Fail(base::Errorf("no worker for the job: {}", e.what()));
  }
  return {};
}

void Tasks::SetMaxThreads(std::size_t n) {
  std::lock_guard lock(mu_);
  maxThreads_ = n < 1 ? 1 : n;
}

void Tasks::Wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return busy_ == 0; });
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
      if (spinning_ == 0) {
        ++spinning_;
        ++idle_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kLookBeforeSleep;
        int n = 0;
        while (queued_.load(std::memory_order_relaxed) == 0) {
          cpuRelax();
          if (++n % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        }
        lock.lock();
        --spinning_;
        --idle_;
        if (!queue_.empty() || closing_) continue;
      }
      ++idle_;
      bool woken = work_.wait_for(lock, idleLife_, [&] { return !queue_.empty() || closing_; });
      --idle_;
      if (!woken) {
        // Idle too long: this thread ends; the next Start joins it.
        if (!closing_) ended_.push_back(self);
        return;
      }
      continue;
    }
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    queued_ = queue_.size();
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    if (--busy_ == 0) done_.notify_all();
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
