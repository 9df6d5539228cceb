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

  class CancelHook;
  // Runs `f` once when the context is cancelled, on the cancelling thread (at once on this
  // thread when it already was), so that a wait outside this class can be woken. A passing
  // deadline does not run it: such a wait bounds itself by Remaining(). `f` must be quick
  // and must not touch its own hook.
  [[nodiscard]] CancelHook OnCancel(std::function<void()> f) const;

  struct Node;
  struct Hook;

 private:
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;

  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, const void*, std::any);
  friend std::pair<Context, std::function<void()>> WithStop(const Context&, const Context&);
};

// Unregisters its function when destroyed; once the destructor returns, the function is
// not running and will not run.
class Context::CancelHook {
 public:
  CancelHook() = default;
  CancelHook(std::shared_ptr<Node> node, std::shared_ptr<Hook> hook);
  CancelHook(CancelHook&& o) noexcept = default;
  CancelHook& operator=(CancelHook&&) = delete;
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;
  ~CancelHook();

 private:
  std::shared_ptr<Node> node_;
  std::shared_ptr<Hook> hook_;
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
