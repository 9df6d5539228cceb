// The base64 readers against the rules of their alphabets (RFC 4648), checked by a decoder
// written here from the rules, one quantum of four characters at a time; and what the
// writers make of the input reads back to it.
#include <optional>
#include <string>

#include "base/text.h"
#include "fuzz.h"

namespace {

int valueOf(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Standard alphabet: CR and LF are skipped; whole quanta of four, the last of which may end
// in "=" or "=="; the unused bits of the last character are not looked at.
// URL alphabet: no padding and no line breaks; a last quantum of two or three characters
// whose unused bits are zero.
std::optional<std::string> reference(std::string_view text, bool url) {
  std::string s;
  for (char c : text) {
    if (!url && (c == '\r' || c == '\n')) continue;
    s.push_back(c);
  }
  size_t pad = 0;
  if (!url) {
    if (s.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < s.size() && s[s.size() - 1 - pad] == '=') ++pad;
  }
  size_t n = s.size() - pad;
  if (n % 4 == 1) return std::nullopt;
  std::string out;
  for (size_t q = 0; q < n; q += 4) {
    size_t len = std::min<size_t>(4, n - q);
    std::uint32_t acc = 0;
    for (size_t k = 0; k < 4; ++k) {
      int v = k < len ? valueOf(s[q + k], url) : 0;
      if (v < 0) return std::nullopt;
      acc = (acc << 6) | static_cast<std::uint32_t>(v);
    }
    size_t bytes = len - 1;  // 4 characters hold 3 bytes, 3 hold 2, 2 hold 1
    for (size_t k = 0; k < bytes; ++k) out.push_back(static_cast<char>((acc >> (16 - 8 * k)) & 0xFF));
    std::uint32_t unused = acc & ((1u << (8 * (3 - bytes))) - 1);
    if (url && unused != 0) return std::nullopt;
  }
  return out;
}

void compare(std::string_view text, bool url) {
  auto got = url ? base::DecodeBase64URL(text) : base::DecodeBase64Std(text);
  auto want = reference(text, url);
  const char* which = url ? "URL alphabet" : "standard alphabet";
  if (got.has_value() != want.has_value()) {
    fuzz::Fail(std::string(which) + ": the reader " + (got ? "accepts" : "refuses") + " a text the rules " +
               (want ? "accept" : "refuse"));
  }
  if (got) fuzz::Check(*got == *want, std::string(which) + ": the reader decodes other bytes than the rules");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  std::string_view text = fuzz::View(data, size);
  compare(text, false);
  compare(text, true);
  auto std64 = base::DecodeBase64Std(base::Base64Std(text));
  fuzz::Check(std64 && *std64 == text, "standard alphabet: written bytes do not read back");
  auto url64 = base::DecodeBase64URL(base::Base64URL(text));
  fuzz::Check(url64 && *url64 == text, "URL alphabet: written bytes do not read back");
  return 0;
}
