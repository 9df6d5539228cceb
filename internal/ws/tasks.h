// Job workers: threads that run what the link's I/O thread hands them. The I/O thread
// decides how many jobs run at once; this pool keeps threads for them, at most a fixed
// number (a task beyond it waits for the next worker that comes free). A worker is started
// when a task finds none idle, waits in the kernel for the next task, and ends after a
// while without one, so a quiet link holds no threads.
#pragma once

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
  Tasks() = default;
  // Runs the tasks still queued and ends every thread.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Queues `fn` for an idle worker, or starts one. Fails, without queueing `fn`, only when no
  // worker exists and none can be started.
  base::Result<> Start(std::function<void()> fn);
  // The bound on threads, and how long an idle worker waits for a task before it ends.
  void Configure(std::size_t maxThreads, std::chrono::milliseconds idleLife);
  // Threads that exist now (for tests and the benchmark).
  std::size_t Threads();

 private:
  void loop(std::list<std::thread>::iterator self);
  void joinEndedLocked();

  std::size_t maxThreads_ = 1;
  std::chrono::milliseconds idleLife_{std::chrono::seconds(30)};
  std::mutex mu_;
  std::condition_variable work_;  // a task was queued, or closing
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  bool closing_ = false;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;
};

}  // namespace ws::detail
