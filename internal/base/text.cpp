#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <vector>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/rand.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/cpu.h"
#include "base/json.h"

namespace base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Two characters for every 12-bit value: a document of megabytes is encoded two
// characters per look-up, straight into its place.
struct PairTable {
  char c[4096][2];
  constexpr explicit PairTable(const char* alpha) : c{} {
    for (int v = 0; v < 4096; ++v) {
      c[v][0] = alpha[v >> 6];
      c[v][1] = alpha[v & 63];
    }
  }
};
constexpr PairTable kStdPairs(kStd), kURLPairs(kURL);

#if defined(__x86_64__)
// Twenty-four bytes become thirty-two characters per step (Mula's method): a byte shuffle
// spreads each three bytes over four, two multiplies move the 6-bit fields into their bytes,
// and a 16-entry table adds each field's distance to its character. The signing input and
// the provide bundle encode tens of megabytes per document; the pair table below does what
// is left. Returns how many bytes of `n` (a multiple of 3) were encoded.
__attribute__((target("avx2"))) size_t encodeAVX2(const unsigned char* in, size_t n, char* out, bool url) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const char last0 = url ? '-' : '+', last1 = url ? '_' : '/';
  const __m256i shift = _mm256_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      static_cast<char>(last0 - 62), static_cast<char>(last1 - 63), 'A', 0, 0,  //
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      static_cast<char>(last0 - 62), static_cast<char>(last1 - 63), 'A', 0, 0);
  size_t done = 0;
  // The second half's 16-byte load starts 12 bytes in and must end inside the input.
  for (; n - done >= 28; done += 24, out += 32) {
    __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done + 12));
    __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
    __m256i f0f2 = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)), _mm256_set1_epi32(0x04000040));
    __m256i f1f3 = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)), _mm256_set1_epi32(0x01000010));
    __m256i idx = _mm256_or_si256(f0f2, f1f3);
    // 0 for a-z, 1-10 for 0-9, 11 and 12 for the last two, 13 for A-Z.
    __m256i cls = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    cls = _mm256_or_si256(cls, _mm256_and_si256(_mm256_cmpgt_epi8(_mm256_set1_epi8(26), idx), _mm256_set1_epi8(13)));
    __m256i chars = _mm256_add_epi8(_mm256_shuffle_epi8(shift, cls), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
  }
  return done;
}

#endif

// Encodes `in` at `o`, which has room for all of it.
void encodeInto(char* o, std::string_view in, const char* alpha, const PairTable& pairs, bool pad) {
  size_t whole = in.size() / 3, rest = in.size() % 3;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
#if defined(__x86_64__)
  if (HasAVX2()) {
    size_t done = encodeAVX2(p, whole * 3, o, alpha == kURL);
    p += done;
    o += done / 3 * 4;
    whole -= done / 3;
  }
#endif
  for (size_t k = 0; k < whole; ++k, p += 3, o += 4) {
    std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
    std::memcpy(o, pairs.c[v >> 12], 2);
    std::memcpy(o + 2, pairs.c[v & 0xFFF], 2);
  }
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t(p[0]) << 16;
  if (rest == 2) v |= std::uint32_t(p[1]) << 8;
  *o++ = alpha[v >> 18];
  *o++ = alpha[(v >> 12) & 63];
  if (rest == 2) *o++ = alpha[(v >> 6) & 63];
  if (pad) *o++ = '=';
  if (pad && rest == 1) *o++ = '=';
}

// The room is made without filling it first: the encoding writes every byte of it, and a
// document's base64 is tens of megabytes.
void encode(std::string& out, std::string_view in, const char* alpha, const PairTable& pairs, bool pad) {
  size_t rest = in.size() % 3;
  size_t at = out.size(), added = in.size() / 3 * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  // The size is returned as reckoned here: GCC 12's library hands the operation the whole
  // capacity rather than the size asked for.
  out.resize_and_overwrite(at + added, [&](char* buf, size_t) {
    encodeInto(buf + at, in, alpha, pairs, pad);
    return at + added;
  });
}

// Each character's 6-bit value, or kBad for a character outside the alphabet.
constexpr std::uint8_t kBad = 0xFF;
struct ReverseTable {
  std::uint8_t v[256];
  constexpr explicit ReverseTable(const char* alpha) : v{} {
    for (auto& x : v) x = kBad;
    for (int k = 0; k < 64; ++k) v[static_cast<unsigned char>(alpha[k])] = static_cast<std::uint8_t>(k);
  }
};
constexpr ReverseTable kStdRev(kStd), kURLRev(kURL);

// Decodes four characters at a time into an output sized once: a document of megabytes
// arrives this way in a job's parameters.
std::optional<std::string> decode(std::string_view in, const ReverseTable& rev, bool pad, bool lenient = false) {
  std::string joined;
  if (lenient && in.find_first_of("\r\n") != std::string_view::npos) {
    joined.reserve(in.size());
    for (size_t from = 0; from < in.size();) {
      size_t brk = std::min(in.find_first_of("\r\n", from), in.size());
      joined.append(in, from, brk - from);
      from = brk + 1;
    }
    in = joined;
  }
  if (pad) {
    if (in.size() % 4 != 0) return std::nullopt;
    size_t p = 0;
    while (p < 2 && !in.empty() && in.back() == '=') {
      in.remove_suffix(1);
      ++p;
    }
  }
  const size_t whole = in.size() / 4, rest = in.size() % 4;
  if (rest == 1) return std::nullopt;
  // The room is made without filling it first, as in encode: every byte of it is written.
  const size_t size = whole * 3 + (rest == 0 ? 0 : rest - 1);
  bool ok = true;
  std::string out;
  out.resize_and_overwrite(size, [&](char* o, size_t) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    std::uint8_t bad = 0;
    for (size_t k = 0; k < whole; ++k, p += 4, o += 3) {
      std::uint8_t a = rev.v[p[0]], b = rev.v[p[1]], c = rev.v[p[2]], d = rev.v[p[3]];
      bad |= a | b | c | d;
      std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | d;
      o[0] = static_cast<char>(v >> 16);
      o[1] = static_cast<char>(v >> 8);
      o[2] = static_cast<char>(v);
    }
    if (rest != 0) {
      std::uint8_t a = rev.v[p[0]], b = rev.v[p[1]], c = rest == 3 ? rev.v[p[2]] : 0;
      bad |= a | b | c;
      std::uint32_t v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
      // Leftover bits must be zero, as strict decoders require.
      if (!lenient && (v & (rest == 2 ? 0xFFFF : 0xFF)) != 0) ok = false;
      o[0] = static_cast<char>(v >> 16);
      if (rest == 3) o[1] = static_cast<char>(v >> 8);
    }
    // Only a value outside the alphabet has the top bits set.
    if (bad & 0xC0) ok = false;
    return size;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Std(std::string_view bytes) {
  std::string out;
  AppendBase64Std(out, bytes);
  return out;
}
std::string Base64URL(std::string_view bytes) {
  std::string out;
  AppendBase64URL(out, bytes);
  return out;
}
void AppendBase64Std(std::string& out, std::string_view bytes) { encode(out, bytes, kStd, kStdPairs, true); }
void AppendBase64URL(std::string& out, std::string_view bytes) { encode(out, bytes, kURL, kURLPairs, false); }
void Base64Appender::Write(std::string_view bytes) {
  while (carried_ > 0 && carried_ < 3 && !bytes.empty()) {
    carry_[carried_++] = bytes.front();
    bytes.remove_prefix(1);
  }
  if (carried_ == 3) {
    append({carry_, 3});
    carried_ = 0;
  }
  const size_t whole = bytes.size() / 3 * 3;
  append(bytes.substr(0, whole));
  for (size_t k = whole; k < bytes.size(); ++k) carry_[carried_++] = bytes[k];
}

void Base64Appender::Finish() {
  append({carry_, carried_});
  carried_ = 0;
}

std::optional<std::string> DecodeBase64Std(std::string_view text) { return decode(text, kStdRev, true, true); }
std::optional<std::string> DecodeBase64URL(std::string_view text) { return decode(text, kURLRev, false); }

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
  return out;
}

std::string NewUUID() {
  auto b = RandomBytes(16);
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  std::string out;
  constexpr char hex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[(std::uint8_t(b[i]) >> 4)];
    out += hex[std::uint8_t(b[i]) & 15];
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  long long ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  unsigned long long u = ns < 0 ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  auto frac = [](unsigned long long v, unsigned long long unit) {
    std::string s = std::to_string(v / unit);
    unsigned long long rem = v % unit;
    if (rem != 0) {
      std::string f = std::to_string(unit + rem).substr(1);
      while (!f.empty() && f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + frac(u, 1000ULL) + "µs";
  if (u < 1000000000ULL) return sign + frac(u, 1000000ULL) + "ms";
  unsigned long long totalSec = u / 1000000000ULL;
  unsigned long long subNs = u % 1000000000ULL;
  std::string secs = frac(subNs + (totalSec % 60) * 1000000000ULL, 1000000000ULL) + "s";
  unsigned long long mins = totalSec / 60;
  if (mins == 0) return sign + secs;
  unsigned long long hours = mins / 60;
  if (hours == 0) return sign + std::to_string(mins) + "m" + secs;
  return sign + std::to_string(hours) + "h" + std::to_string(mins % 60) + "m" + secs;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

namespace {

std::string replaceAll(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The hex digits of every %XX in lower case.
std::string lowerHex(std::string s) {
  for (size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] != '%') continue;
    for (size_t k = i + 1; k <= i + 2; ++k) s[k] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[k])));
  }
  return s;
}

// The body of a JSON string literal as a minimal writer makes it: only quote, backslash and
// control characters escaped.
std::string jsonMinimal(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

std::string BlankSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  std::string quoted = json::QuoteString(secret);
  std::string form = QueryEscape(secret);
  std::string percent = replaceAll(form, "+", "%20");
  std::vector<std::string> spellings = {std::string(secret), quoted.substr(1, quoted.size() - 2),
                                        jsonMinimal(secret), form, lowerHex(form), percent, lowerHex(percent)};
  for (size_t i = 1, n = spellings.size(); i < n && i < 3; ++i) spellings.push_back(replaceAll(spellings[i], "/", "\\/"));
  // Longest first, so that no shorter spelling leaves part of a longer one behind.
  std::ranges::sort(spellings, [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& s : spellings) text = replaceAll(std::move(text), s, "***");
  return text;
}

namespace {

// A URL stands in a text as written ("https://u:pw@h/") or percent-encoded, as a query value
// carries one ("https%3A%2F%2Fu%3Apw%40h%2F"), once or more ("%253A" for a URL encoded in a
// value that was encoded again). In the encoded spelling "%XX" is read as the character it
// stands for, as often as it was encoded, and a raw character as itself, which can only hide
// more.
enum class Spelling { Raw, Encoded };

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character at `i` (inside `s`) as `sp` reads it, and how many bytes it takes.
struct Char {
  char c;
  size_t len;
};
Char charAt(std::string_view s, size_t i, Spelling sp) {
  Char ch{s[i], 1};
  if (sp == Spelling::Raw) return ch;
  // "%" and two hex digits, where the "%" may itself be encoded ("%25"), as often as it was.
  while (ch.c == '%' && i + ch.len + 1 < s.size()) {
    const int hi = hexDigit(s[i + ch.len]), lo = hexDigit(s[i + ch.len + 1]);
    if (hi < 0 || lo < 0) break;
    ch = {static_cast<char>(hi * 16 + lo), ch.len + 2};
  }
  return ch;
}

// What one pass over an authority (up to its first "/", "?" or "#") finds.
struct Authority {
  size_t end = 0;                               // where it ends
  size_t colon = std::string_view::npos;        // the first ":"
  size_t afterColon = 0;                        // just past that ":"
  size_t lastAt = std::string_view::npos;       // the last "@"
  // Whether it reads as a host with an optional ":port": one ":" at most outside an IPv6
  // literal, with digits after it. What URL readers take for a host with more colons or an
  // odd port is rather a user and a password cut short. A literal without its "]" counts
  // as plain: nothing past it is taken for a password.
  bool plainHostPort = true;
};

Authority readAuthority(std::string_view s, size_t start, Spelling sp) {
  Authority a;
  bool literal = false, portColon = false, oddPort = false;
  size_t i = start;
  while (i < s.size()) {
    const Char ch = charAt(s, i, sp);
    if (ch.c == '/' || ch.c == '?' || ch.c == '#') break;
    if (ch.c == ':' && a.colon == std::string_view::npos) a.colon = i, a.afterColon = i + ch.len;
    if (ch.c == '@') a.lastAt = i;
    if (i == start && ch.c == '[') {
      literal = true;
    } else if (literal) {
      literal = ch.c != ']';
    } else if (portColon) {
      oddPort |= ch.c < '0' || ch.c > '9';
    } else {
      portColon = ch.c == ':';
    }
    i += ch.len;
  }
  a.end = i;
  a.plainHostPort = literal || !oddPort;
  return a;
}

// The first "@" at or past a position, as one spelling reads it. Each answer is kept while
// it lies ahead, so that the searches of a long text cost one pass between them.
class NextAt {
 public:
  NextAt(std::string_view s, Spelling sp) : s_(s), sp_(sp) {}
  size_t From(size_t from) {
    if (known_ && (at_ == std::string_view::npos || at_ >= from)) return at_;
    known_ = true;
    at_ = std::string_view::npos;
    for (size_t i = from; i < s_.size();) {
      const Char ch = charAt(s_, i, sp_);
      if (ch.c == '@') {
        at_ = i;
        break;
      }
      i += ch.len;
    }
    return at_;
  }

 private:
  std::string_view s_;
  Spelling sp_;
  bool known_ = false;
  size_t at_ = std::string_view::npos;
};

// Where a URL's authority starts when "://" (in either spelling) stands at `i`; 0 otherwise.
size_t schemeSeparatorEnd(std::string_view s, size_t i, Spelling& sp) {
  size_t at = i;
  bool encoded = false;
  for (char want : {':', '/', '/'}) {
    if (at >= s.size()) return 0;
    const Char ch = charAt(s, at, Spelling::Encoded);
    if (ch.c != want) return 0;
    encoded |= ch.len > 1;
    at += ch.len;
  }
  sp = encoded ? Spelling::Encoded : Spelling::Raw;
  return at;
}

}  // namespace

// The authority runs from "://" (or from a leading "//", a reference without scheme) to the
// first "/", "?" or "#", and the user part to its last "@", as URL readers take them; the
// password starts after the user part's first ":". No other character ends a URL here: a
// password may hold quotes, angle brackets, blanks and line breaks, and a text that follows
// a URL without a path is hidden up to its next "@" rather than a password shown. A password
// that holds a raw "/", "?" or "#" cuts the authority short, into a host with an odd port:
// then the user part runs on to the next "@". The output is built in one pass over the text.
std::string HideURLPasswords(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t emitted = 0;  // the text before this is in `out`
  NextAt rawAt(text, Spelling::Raw), encodedAt(text, Spelling::Encoded);
  // Hides the password of the URL whose authority starts at `start`; where to look on.
  auto hideFrom = [&](size_t start, Spelling sp) {
    const Authority a = readAuthority(text, start, sp);
    size_t userEnd = a.lastAt;
    if (userEnd == std::string_view::npos && !a.plainHostPort) {
      userEnd = (sp == Spelling::Raw ? rawAt : encodedAt).From(a.end);
    }
    if (userEnd == std::string_view::npos || a.colon == std::string_view::npos || a.colon > userEnd) return start;
    out.append(text, emitted, a.afterColon - emitted);
    out += "***";
    emitted = userEnd;
    return userEnd;
  };
  size_t from = text.starts_with("//") ? hideFrom(2, Spelling::Raw) : 0;
  while (from < text.size()) {
    const size_t i = text.find_first_of(":%", from);
    if (i == std::string_view::npos) break;
    Spelling sp = Spelling::Raw;
    const size_t start = schemeSeparatorEnd(text, i, sp);
    from = start == 0 ? i + 1 : hideFrom(start, sp);
  }
  out.append(text, emitted);
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace base
