// Inside the pkcs component: the card's own thread. A card call cannot be interrupted, and
// some cards never come back from one; so the calls on a session are made by one thread
// that owns it, one at a time, while each caller waits for its result under its own
// context and may walk away from it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"

namespace pkcs {

class Lane {
 public:
  using Work = std::function<base::Result<std::string>()>;

  Lane();
  ~Lane();  // Stop must have been called
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Runs `work` on the lane after the calls queued before it and returns its result; or,
  // once `ctx` ends first, its error at once. A call whose caller left before it started is
  // never run; one already running is left to finish and its result dropped. After Stop,
  // `closed` is returned.
  base::Result<std::string> Call(const base::Context& ctx, Work work, const base::Error& closed);

  // Refuses further calls, answers the queued ones with `closed`, releases the callers of a
  // running one, then runs `last`. True once `last` ran and the thread was joined; false
  // when the lane did not get to it within `grace`: the thread is then detached, stuck in a
  // card call, and does nothing more should the call ever return.
  bool Stop(Work last, const base::Error& closed, std::chrono::milliseconds grace);

 private:
  struct Job;
  struct State;
  static void serve(const std::shared_ptr<State>& st);

  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace pkcs
