// A cancellation and deadline tree shared by every task of a job or run.
// Cancellation travels eagerly from a parent to its children; deadlines are
// checked when asked and bound every wait.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

// "context canceled" and "context deadline exceeded": compare with base::Is.
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const { return Err().has_value(); }
  // Why the context ended, or nothing while it is live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nothing when there is none; zero or less when passed).
  std::optional<Clock::duration> Remaining() const;

  // Blocks until the context ends or `timeout` passes; true when it ended.
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // The value stored under `key` by WithValue here or in a parent, or nullptr.
  const std::any* Value(const void* key) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, const void*, std::any);
  friend std::pair<Context, std::function<void()>> WithStop(const Context&, const Context&);
};

using CancelFunc = std::function<void()>;

// A child that ends when `cancel` is called or the parent ends. Calling cancel again does nothing.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout);
// A child carrying `value` under `key`; use the address of a private object as the key.
Context WithValue(const Context& parent, const void* key, std::any value);
// A child of `parent` (its values, its deadline) that also ends when `stop` ends: a wait
// that outlives a job's deadline on purpose still ends with the process.
std::pair<Context, CancelFunc> WithStop(const Context& parent, const Context& stop);

}  // namespace base
