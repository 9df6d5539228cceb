// Error values in the manner the rest of the agent expects: a text, an identity
// that callers test with base::Is, and the wrapped cause behind a prefix.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  // A plain error with its own identity.
  explicit Error(std::string text);

  const std::string& Text() const { return node_->text; }
  const std::string& what() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return node_->cause ? &*node_->cause : nullptr; }

  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // A new error whose text is `text` and whose cause is `cause` (Go's %w).
  static Error Wrapped(std::string text, const Error& cause);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Formats a new error: base::Errorf("HTTP {}: {}", code, body).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "prefix: cause", keeping the cause for base::Is.
Error Wrap(const Error& cause, std::string_view prefix);

// Formats a wrapping error; `{}` placeholders get args, and the cause's text must be
// among them where the text shows it: base::Wrapf(err, "HTTP error: {}", err.Text()).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrapped(fmt::format(f, std::forward<Args>(args)...), cause);
}

// True when `err` or any cause it wraps is `target` itself (identity, never text).
bool Is(const Error& err, const Error& target);

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
