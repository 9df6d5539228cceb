// Job workers: at most a fixed number of threads run jobs; a job beyond that waits in
// order for the next free worker. Workers start when jobs need them, and one that has been
// idle a while ends, so a quiet link holds no threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace ws::detail {

class Tasks {
 public:
  explicit Tasks(std::size_t maxThreads, std::chrono::milliseconds idleLife = std::chrono::seconds(30))
      : maxThreads_(maxThreads < 1 ? 1 : maxThreads), idleLife_(idleLife) {}
  // Waits for every task and ends every thread.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Queues `fn` for the next free worker, starting one when none is idle and the bound
  // allows. Fails, without queueing `fn`, only when no worker runs and none can be started.
  base::Result<> Start(std::function<void()> fn);
  // Changes the bound for the workers started from now on.
  void SetMaxThreads(std::size_t n);
  // Blocks until every task started so far has ended.
  void Wait();
  // Threads that exist now (for tests and the benchmark).
  std::size_t Threads();

 private:
  void loop(std::list<std::thread>::iterator self);
  void joinEndedLocked();

  std::size_t maxThreads_;
  const std::chrono::milliseconds idleLife_;
  std::mutex mu_;
  std::condition_variable work_;  // a task was queued, or closing
  std::condition_variable done_;  // a task ended
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t spinning_ = 0;  // idle workers that look at the queue before they sleep
  std::size_t busy_ = 0;      // queued or running
  std::atomic<std::size_t> queued_{0};  // queue_.size(), for the looking worker without the lock
  bool closing_ = false;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;
};

}  // namespace ws::detail
