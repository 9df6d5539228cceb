/*
 * Errors get their identity from the shared node they point to, so copies stay equal under SameAs,
 * and Is walks the cause chain from the outer error inward.
 */
#include "base/error.h"

namespace base {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr})) {}

Error Error::Wrapped(std::string text, const Error& cause) {
  Error e(std::move(text));
  // A fresh node gives the wrapper its own identity, separate from that of cause.
  e.node_ = std::make_shared<Node>(Node{e.node_->text, std::make_shared<const Error>(cause)});
  return e;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  return Error::Wrapped(fmt::format("{}: {}", prefix, cause.Text()), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e->SameAs(target)) return true;
  }
  return false;
}

}  // namespace base
