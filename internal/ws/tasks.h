// Job workers: threads that run what the link's I/O thread hands them. The I/O thread
// decides how many jobs run at once; this pool keeps threads for them, at most a fixed
// number (a task beyond it waits for the next worker that comes free). A worker waits in
// the kernel for the next task and ends after a while without one, so a quiet link holds
// no threads.
//
// Wake-ups cost more than the jobs they serve, so the pool makes as few as it can without
// letting a queued task wait behind a job that blocks: one worker at most is on its way to
// the queue at a time; a worker that takes a task and leaves others queued sends the next
// one; a worker that finishes takes the next queued task before it sleeps. The worker idle
// for the shortest time is woken first, so a few warm threads serve a steady stream.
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

  // Queues `fn` for a worker, waking or starting one when none is on its way. Fails, without
  // queueing `fn`, only when no worker exists and none can be started.
  base::Result<> Start(std::function<void()> fn);
  // The bound on threads, and how long an idle worker waits for a task before it ends.
  void Configure(std::size_t maxThreads, std::chrono::milliseconds idleLife);
  // Threads that exist now (for tests and the benchmark).
  std::size_t Threads();

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable wake;
    bool woken = false;  // taken off the idle stack to look at the queue
  };
  using WorkerIt = std::list<Worker>::iterator;

  void loop(WorkerIt self);
  // Sends one worker to the queue: the most recently idle one, whose condition variable the
  // caller notifies once it has let go of the lock (returned), or a new thread. False when
  // neither is possible.
  bool sendWorkerLocked(std::condition_variable*& notify);
  void joinEndedLocked();
  std::size_t threadsLocked() const;

  std::size_t maxThreads_ = 1;
  std::chrono::milliseconds idleLife_{std::chrono::seconds(30)};
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  std::vector<WorkerIt> idle_;  // a stack: the last one went idle most recently
  std::size_t onTheWay_ = 0;    // woken or started, not yet back at the queue
  bool closing_ = false;
  // Every worker made so far. One whose thread has ended is joined and kept for the next
  // thread, never freed while the pool lives: a wake-up notified after the lock is let go
  // may still reach its condition variable, where it is only a spurious one.
  std::list<Worker> workers_;
  std::vector<WorkerIt> ended_;  // threads that ended, to be joined
  std::vector<WorkerIt> spare_;  // joined, free for a new thread
};

}  // namespace ws::detail
