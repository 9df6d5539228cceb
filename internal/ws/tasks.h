// Job tasks: each job runs on a thread of its own, with no limit on how many run at once.
// A thread whose job has ended waits a while for the next job before it ends, so a busy
// link does not pay for a new thread per job.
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

namespace ws::detail {

class Tasks {
 public:
  explicit Tasks(std::chrono::milliseconds idleLife = std::chrono::seconds(30)) : idleLife_(idleLife) {}
  // Waits for every task and ends every thread.
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // Runs `fn` on an idle thread, or on a new one when none is idle.
  void Start(std::function<void()> fn);
  // Blocks until every task started so far has ended.
  void Wait();

 private:
  void loop(std::list<std::thread>::iterator self);
  void joinEndedLocked();

  const std::chrono::milliseconds idleLife_;
  std::mutex mu_;
  std::condition_variable work_;  // a task was queued, or closing
  std::condition_variable done_;  // a task ended
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;  // queued or running
  bool closing_ = false;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;
};

}  // namespace ws::detail
