#include "ws/tasks.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace ws::detail {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait until all of them run at once: every queued task reaches a worker
// while the ones before it block, however the tasks arrive.
TEST(Tasks, BlockedTasksDoNotHoldBackTheQueued) {
  for (bool fromTasks : {false, true}) {
    SCOPED_TRACE(fromTasks ? "queued by a task" : "queued at once");
    constexpr int kTasks = 24;
    Tasks pool;
    pool.Configure(kTasks, 30s);
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, allMet = 0;
    auto task = [&] {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      if (cv.wait_for(lock, 10s, [&] { return running == kTasks; })) ++allMet;
      cv.notify_all();
    };
    if (fromTasks) {
      ASSERT_TRUE(pool.Start([&] {
        for (int i = 1; i < kTasks; ++i) ASSERT_TRUE(pool.Start(task));
        task();
      }));
    } else {
      for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(pool.Start(task));
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return allMet == kTasks; })) << running << " ran at once";
    EXPECT_LE(pool.Threads(), std::size_t(kTasks));
  }
}

// Workers that ended after being idle make room for new ones, and tasks still run.
TEST(Tasks, IdleWorkersEndAndNewOnesStart) {
  Tasks pool;
  pool.Configure(2, 20ms);
  for (int round = 0; round < 3; ++round) {
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(pool.Start([&] {
        std::lock_guard lock(mu);
        ++done;
        cv.notify_all();
      }));
    }
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return done == 4; }));
    lock.unlock();
    EXPECT_LE(pool.Threads(), 2u);
    for (int i = 0; i < 500 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pool.Threads(), 0u);
  }
}

}  // namespace
}  // namespace ws::detail
