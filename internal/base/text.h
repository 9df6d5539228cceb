// Small text helpers: base64, UUIDs, quoting and durations in the forms the agent prints.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

std::string Base64Std(std::string_view bytes);
// URL alphabet, no padding.
std::string Base64URL(std::string_view bytes);
// The same forms appended to `out`.
void AppendBase64Std(std::string& out, std::string_view bytes);
void AppendBase64URL(std::string& out, std::string_view bytes);
// One of those forms of bytes handed over in pieces, appended to `out` as they come: whole
// groups of three bytes are encoded at once, up to two wait for the next piece or Finish.
class Base64Appender {
 public:
  enum class Alphabet { Std, URL };
  Base64Appender(std::string& out, Alphabet alphabet) : out_(out), alphabet_(alphabet) {}
  void Write(std::string_view bytes);
  // The bytes still waiting, with the form's padding.
  void Finish();

 private:
  void append(std::string_view bytes) {
    alphabet_ == Alphabet::Std ? AppendBase64Std(out_, bytes) : AppendBase64URL(out_, bytes);
  }
  std::string& out_;
  Alphabet alphabet_;
  char carry_[3] = {};
  size_t carried_ = 0;
};

// Accepts the standard alphabet with padding as the usual decoders do: line breaks (CR, LF)
// are skipped and the unused bits of the last character are not checked. Nothing on bad input.
std::optional<std::string> DecodeBase64Std(std::string_view text);
// Accepts the URL alphabet without padding; nothing on bad input.
std::optional<std::string> DecodeBase64URL(std::string_view text);

// Cryptographically random bytes.
std::string RandomBytes(size_t n);
// A random version-4 UUID, lower-case, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUID();

// A double-quoted, escaped text for messages ("%q").
std::string Quote(std::string_view s);

// "1.5s", "2m0s", "300ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A query component as forms and query strings carry it: letters, digits and "-_.~" stay,
// a space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view s);

// `text` with every spelling of `secret` that a peer might echo back replaced by "***": as
// written, JSON-escaped (also with "\/"), and form- or percent-encoded with upper- or
// lower-case hex digits. An empty secret changes nothing.
std::string BlankSecret(std::string text, std::string_view secret);

// `text` with the password of every "scheme://user:password@" in it written as "***", so a URL
// can be shown in a log line or an error. Works on the text alone, so URLs that do not parse,
// URLs inside longer texts and URLs percent-encoded into a query value are hidden too, whatever
// characters the password holds; where it cannot tell, it hides more. Linear in the text.
// See the .cpp for where a password ends.
std::string HideURLPasswords(std::string_view text);

std::string ToLower(std::string_view s);
std::string TrimSpace(std::string_view s);

}  // namespace base
