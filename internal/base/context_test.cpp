/*
 * Exercises the cancellation tree through its public calls: Background as a root that never ends,
 * cancellation flowing down from WithCancel through WithValue layers but never up, the earlier
 * deadline winning, WithStop ending from either of its two sources, waiters on other threads being
 * woken, and cancel hooks running once. Several tests sleep briefly so that waiter threads are
 * likely blocked before the cancel arrives.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(Context, BackgroundNeverEnds) {
  auto bg = base::Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelReachesChildrenNotParent) {
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto [child, cancelChild] = base::WithCancel(parent);
  // WithValue adds no cancel of its own, so the grandchild ends only through child; &parent serves
  // only as a unique key address.
  auto grandchild = base::WithValue(child, &parent, 1);
  cancelChild();
  EXPECT_FALSE(parent.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_TRUE(base::Is(*grandchild.Err(), base::ErrCanceled()));
  EXPECT_EQ(grandchild.Err()->Text(), "context canceled");
  cancelParent();
  cancelParent();  // twice is harmless
  // parent is already cancelled here, so the new child must start ended rather than wait for a
  // signal that has already passed.
  auto late = base::WithCancel(parent).first;
  EXPECT_TRUE(late.Done());  // a child of an ended context starts ended
}

TEST(Context, DeadlineEndsWaitsAndIsInherited) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30ms);
  auto [child, cancelChild] = base::WithTimeout(ctx, 1h);
  // The child asks for one hour but its parent ends after 30ms, so Deadline reports the parent's
  // earlier time point.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // the earlier deadline wins
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(child.WaitFor(10s));
  // The 5s bound, far above 30ms, shows the wait ended through the deadline and not its own 10s
  // timeout, while leaving room for slow machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(base::Is(*ctx.Err(), base::ErrDeadlineExceeded()));
}

// A wait bound to its caller's values but ended by a stop, whichever comes first.
TEST(Context, WithStopEndsOnEitherSide) {
  auto [stop, stopAll] = base::WithCancel(base::Context::Background());
  // caller carries the value but has no cancel, so in this first half only stop can end ctx.
  auto caller = base::WithValue(base::Context::Background(), &stop, 7);
  auto [ctx, cancel] = base::WithStop(caller, stop);
  ASSERT_NE(ctx.Value(&stop), nullptr);
  EXPECT_FALSE(ctx.Done());
  // The lambda copies the context, so the thread shares the same node through its own shared_ptr.
  std::thread waiter([c = ctx] { c.Wait(); });
  // The sleep lets the waiter block first, so stopAll tests waking a blocked Wait rather than an
  // early check.
  std::this_thread::sleep_for(10ms);
  stopAll();
  waiter.join();
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(base::Is(*ctx.Err(), base::ErrCanceled()));
  EXPECT_FALSE(caller.Done());
  EXPECT_TRUE(base::WithStop(caller, stop).first.Done());  // a stop already over ends it at once

  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  auto [other, cancelOther] = base::WithTimeout(base::Context::Background(), 1h);
  auto [both, cancelBoth] = base::WithStop(parent, other);
  // other has a one-hour deadline and parent has none, so the child takes other's deadline.
  EXPECT_EQ(both.Deadline(), other.Deadline());
  cancelParent();
  EXPECT_TRUE(both.Done());
  EXPECT_FALSE(other.Done());
  cancel();
  cancelBoth();
  cancelOther();
}

TEST(Context, CancelWakesWaitersOnOtherThreads) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto child = base::WithTimeout(ctx, 1h).first;
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  // Eight threads wait on a child whose own deadline is an hour away, so only the parent's cancel
  // can wake them.
  for (int i = 0; i < 8; ++i) waiters.emplace_back([&, c = child] {
    c.Wait();
    ++woke;
  });
  std::this_thread::sleep_for(10ms);
  cancel();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 8);
}

// A hook runs once at cancellation, also a parent's, and never after its owner dropped it;
// a passing deadline does not run it.
TEST(Context, CancelHooks) {
  auto [parent, cancelParent] = base::WithCancel(base::Context::Background());
  // The 1ms timeout passes before the parent is cancelled, showing that a deadline ends ctx
  // without running its hooks.
  auto [ctx, cancel] = base::WithTimeout(base::WithValue(parent, &parent, 1), 1ms);
  std::atomic<int> ran{0}, dropped{0};
  {
    auto hook = ctx.OnCancel([&] { ++ran; });
    auto gone = ctx.OnCancel([&] { ++dropped; });
    { auto moved = std::move(gone); }
    std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ctx.Done());
    EXPECT_EQ(ran, 0);
    // Cancelling on another thread runs the hook there; the join makes ran visible before the
    // check.
    std::thread([cp = cancelParent] { cp(); }).join();
    EXPECT_EQ(ran, 1);
    // ctx already ended through its parent, so this cancel must not run the hook a second time.
    cancel();
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(dropped, 0);
  // On an already cancelled context, OnCancel runs the function at once on this thread, before it
  // returns.
  auto late = ctx.OnCancel([&] { ++ran; });
  EXPECT_EQ(ran, 2);  // already cancelled: at once

  // Dropping a hook while its function runs on another thread waits for the function.
  auto [c2, cancel2] = base::WithCancel(base::Context::Background());
  std::binary_semaphore inside{0};
  std::atomic<bool> finished{false};
  // The hook sits in a unique_ptr so that it can be dropped at a chosen moment, while the
  // canceller thread is inside the function.
  auto hook = std::make_unique<base::Context::CancelHook>(c2.OnCancel([&] {
    inside.release();
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([cancel2 = cancel2] { cancel2(); });
  inside.acquire();
  // Dropping the hook must block until the 50ms sleep inside the function ends, so finished is
  // already true afterwards.
  hook.reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, ValuesAreFoundThroughParents) {
  // Two distinct static objects give distinct key addresses, though their values are equal.
  static const int keyA = 0, keyB = 0;
  auto a = base::WithValue(base::Context::Background(), &keyA, std::string("a"));
  auto c = base::WithCancel(a).first;
  // A lookup from b passes through the WithCancel layer to reach keyA in a.
  auto b = base::WithValue(c, &keyB, 2);
  ASSERT_NE(b.Value(&keyA), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*b.Value(&keyA)), "a");
  EXPECT_EQ(std::any_cast<int>(*b.Value(&keyB)), 2);
  // Values are looked up only toward parents, never in children.
  EXPECT_EQ(a.Value(&keyB), nullptr);
}

}  // namespace
