/*
 * Implements cancellable contexts as a tree of shared nodes. Each node keeps the earliest deadline
 * of its ancestors, weak links to its children and cancel hooks. Cancelling a node records the
 * first error, wakes waiters, runs its hooks and cancels its children with the same error. A
 * deadline is only compared with the clock when asked and does not cancel the node. Values are
 * found by walking parent links. WithStop adds a node as a child of a second context too, so
 * either one can cancel it.
 */
#include "base/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace base {

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

// A function to run at cancellation; its lock is held while it runs, so that unregistering
// waits for a run in progress.
struct Context::Hook {
  std::mutex mu;
  std::function<void()> f;

  // f is moved out and cleared under the lock, so it runs at most once, and the lock stays held
  // while it runs so that ~CancelHook can wait for it.
  void run() {
    std::lock_guard lock(mu);
    if (!f) return;
    auto once = std::move(f);
    f = nullptr;
    once();
  }
};

struct Context::Node {
  std::shared_ptr<Node> parent;
  std::optional<Clock::time_point> deadline;  // the earliest of this node's and its parents'
  const void* key = nullptr;
  std::any value;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::optional<Error> err;
  // Weak links let a child be freed while its parent lives on; makeChild drops the expired ones.
  std::vector<std::weak_ptr<Node>> children;
  std::vector<std::shared_ptr<Hook>> hooks;

  // The first error wins and later calls return at once. Children and hooks are swapped out under
  // the lock, then hooks run and children are cancelled after it is released, so neither runs
  // while this node's mutex is held.
  void cancel(const Error& why) {
    std::vector<std::weak_ptr<Node>> kids;
    std::vector<std::shared_ptr<Hook>> toRun;
    {
      std::lock_guard lock(mu);
      if (err) return;
      err = why;
      kids.swap(children);
      toRun.swap(hooks);
    }
    cv.notify_all();
    for (auto& h : toRun) h->run();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->cancel(why);
    }
  }
};

namespace {

// The child's deadline is the earlier of the parent's and the requested one: with the parent due
// in 10 s and 20 s requested, the child is due in 10 s. A parent already cancelled is not linked
// to; the child starts with its error instead.
std::shared_ptr<Context::Node> makeChild(const std::shared_ptr<Context::Node>& parent,
                                         std::optional<Context::Clock::time_point> deadline) {
  auto n = std::make_shared<Context::Node>();
  n->parent = parent;
  n->deadline = parent->deadline;
  if (deadline && (!n->deadline || *deadline < *n->deadline)) n->deadline = deadline;
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(parent->mu);
    if (parent->err) {
      parentErr = parent->err;
    } else {
      // Drop entries of children that are gone so a long-lived parent does not grow.
      std::erase_if(parent->children, [](const std::weak_ptr<Context::Node>& w) { return w.expired(); });
      parent->children.push_back(n);
    }
  }
  if (parentErr) n->err = parentErr;
  return n;
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

// An explicit error comes first. A passed deadline is reported by comparing the clock, without
// setting err, running hooks or cancelling children.
std::optional<Error> Context::Err() const {
  std::lock_guard lock(node_->mu);
  if (node_->err) return node_->err;
  if (node_->deadline && Clock::now() >= *node_->deadline) return ErrDeadlineExceeded();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return node_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!node_->deadline) return std::nullopt;
  return *node_->deadline - Clock::now();
}

// Sleeps until err is set or until the earlier of timeout and the deadline, so a deadline ends the
// wait even though nothing notifies the condition variable at that time.
bool Context::WaitFor(Clock::duration timeout) const {
  auto until = Clock::now() + timeout;
  if (node_->deadline && *node_->deadline < until) until = *node_->deadline;
  std::unique_lock lock(node_->mu);
  node_->cv.wait_until(lock, until, [&] { return node_->err.has_value(); });
  lock.unlock();
  return Done();
}

// Repeats bounded waits until the context is done, so it returns on cancellation or on the
// deadline.
void Context::Wait() const {
  while (!WaitFor(std::chrono::hours(1))) {
  }
}

// On a node already cancelled, f runs at once on the calling thread and an empty handle is
// returned; otherwise the handle keeps the hook registered until it is destroyed.
Context::CancelHook Context::OnCancel(std::function<void()> f) const {
  auto hook = std::make_shared<Hook>();
  hook->f = std::move(f);
  {
    std::lock_guard lock(node_->mu);
    if (!node_->err) {
      node_->hooks.push_back(hook);
      return CancelHook(node_, std::move(hook));
    }
  }
  hook->run();
  return {};
}

Context::CancelHook::CancelHook(std::shared_ptr<Node> node, std::shared_ptr<Hook> hook)
    : node_(std::move(node)), hook_(std::move(hook)) {}

// Removes the hook, then takes its mutex, which waits for a run already in progress, and clears f
// so that a cancellation that had already taken the hook cannot run it afterwards.
Context::CancelHook::~CancelHook() {
  if (!hook_) return;
  {
    std::lock_guard lock(node_->mu);
    std::erase(node_->hooks, hook_);
  }
  std::lock_guard lock(hook_->mu);
  hook_->f = nullptr;
}

// The nearest node with the key wins; only parent links are followed, so a stop context's values
// are never seen.
const std::any* Context::Value(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = makeChild(parent.node_, std::nullopt);
  std::weak_ptr<Context::Node> w = n;
  // The function holds only a weak pointer: after the context is gone it does nothing, and
  // repeated calls do nothing because the first error is kept.
  return {Context(n), [w] {
            if (auto k = w.lock()) k->cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto n = makeChild(parent.node_, deadline);
  std::weak_ptr<Context::Node> w = n;
  return {Context(n), [w] {
            if (auto k = w.lock()) k->cancel(ErrCanceled());
          }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto n = makeChild(parent.node_, std::nullopt);
  n->key = key;
  n->value = std::move(value);
  return Context(n);
}

// The node is a WithCancel child of parent and is also registered as a child of stop, with the
// earlier of the two deadlines. When stop is already cancelled, the node is cancelled at once with
// stop's error, so later work fails before starting.
std::pair<Context, CancelFunc> WithStop(const Context& parent, const Context& stop) {
  auto [ctx, cancel] = WithCancel(parent);
  const auto& n = ctx.node_;
  const auto& s = stop.node_;
  if (s->deadline && (!n->deadline || *s->deadline < *n->deadline)) n->deadline = s->deadline;
  std::optional<Error> stopErr;
  {
    std::lock_guard lock(s->mu);
    if (s->err) {
      stopErr = s->err;
    } else {
      std::erase_if(s->children, [](const std::weak_ptr<Context::Node>& w) { return w.expired(); });
      s->children.push_back(n);
    }
  }
  if (stopErr) n->cancel(*stopErr);
  return {ctx, cancel};
}

}  // namespace base
