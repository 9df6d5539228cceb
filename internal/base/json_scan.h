// Finding the next byte of a JSON string that a reader or a writer has to look at. Large
// documents are mostly long plain runs (base64 data, text); they are passed over sixteen
// bytes at a time (SSE2, always there on x86-64), or eight at a time elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace base::json::scan {

// The bytes that end a plain run.
enum class Stop {
  JCS,      // RFC 8785 output: '"', '\\' and control characters
  Marshal,  // the generic form of text known to be valid UTF-8: also <>& and 0xE2 (U+2028/U+2029)
  Any,      // reading, or writing text not yet checked: also <>& and every byte from 0x80
};

template <Stop S>
constexpr bool IsStop(unsigned char c) {
  if (c < 0x20 || c == '"' || c == '\\') return true;
  if constexpr (S == Stop::JCS) return false;
  if (c == '<' || c == '>' || c == '&') return true;
  if constexpr (S == Stop::Marshal) return c == 0xE2;
  return c >= 0x80;
}

namespace detail {

#if defined(__SSE2__)
template <Stop S>
[[gnu::always_inline]] inline unsigned mask16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
  if constexpr (S == Stop::Any) {
    // Signed: bytes from 0x80 are negative, so one test takes them with the controls.
    m = _mm_or_si128(m, _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));
  } else {
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_subs_epu8(x, _mm_set1_epi8(0x1F)), _mm_setzero_si128()));
  }
  if constexpr (S != Stop::JCS) {
    // '<' (3C) and '>' (3E) are the only bytes that read 3E with bit 1 set.
    m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(2)), _mm_set1_epi8(0x3E)));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8('&')));
  }
  if constexpr (S == Stop::Marshal) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, _mm_set1_epi8(static_cast<char>(0xE2))));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#else
constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
// Exact about presence: a set high bit marks a byte below n (for bytes below 0x80).
inline std::uint64_t below(std::uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHighs; }
inline std::uint64_t holds(std::uint64_t w, unsigned char c) { return below(w ^ (kOnes * c), 1); }
template <Stop S>
inline bool stop8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  std::uint64_t m = below(w, 0x20) | holds(w, '"') | holds(w, '\\');
  if constexpr (S != Stop::JCS) m |= holds(w, '<') | holds(w, '>') | holds(w, '&');
  if constexpr (S == Stop::Marshal) m |= holds(w, 0xE2);
  if constexpr (S == Stop::Any) m |= w & kHighs;
  return m != 0;
}
#endif

#if defined(__x86_64__)
// Past the first bytes of a run, with AVX2 where the CPU has it: the index of the first
// stop byte of p[i, n), or n. A run this long is mostly base64 data of megabytes.
template <Stop S>
std::size_t NextLong(const char* p, std::size_t i, std::size_t n);
extern template std::size_t NextLong<Stop::JCS>(const char*, std::size_t, std::size_t);
extern template std::size_t NextLong<Stop::Marshal>(const char*, std::size_t, std::size_t);
extern template std::size_t NextLong<Stop::Any>(const char*, std::size_t, std::size_t);
#endif

}  // namespace detail

// The index of the first stop byte of s from i on, or s.size().
template <Stop S>
[[gnu::always_inline]] inline std::size_t Next(std::string_view s, std::size_t i) {
  const char* p = s.data();
  const std::size_t n = s.size();
#if defined(__SSE2__)
  // Most runs (names, codes) end in the first block or two; a run that has not ended after
  // four is passed by a loop of its own.
  for (int k = 0; k < 4 && i + 16 <= n; ++k, i += 16)
    if (unsigned m = detail::mask16<S>(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
#if defined(__x86_64__)
  if (i + 16 <= n) return detail::NextLong<S>(p, i, n);
#endif
  for (; i + 16 <= n; i += 16)
    if (unsigned m = detail::mask16<S>(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
#else
  while (i + 8 <= n && !detail::stop8<S>(p + i)) i += 8;
#endif
  while (i < n && !IsStop<S>(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Length of the valid UTF-8 sequence at s[i] (i < s.size()), or 0: no overlong form, no
// surrogate, nothing above U+10FFFF.
inline std::size_t UTF8Len(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The code unit of the \\uXXXX escape at s[i], or -1 when none stands there.
inline long UnitAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// What the short escape \e stands for, or -1 when e makes none ('u' included).
inline int ShortEscape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return -1;
  }
}

// Writes `cp` as UTF-8 at `out`, which has room for four bytes; answers the end.
inline char* PutUTF8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

inline void AppendUTF8(std::string& out, std::uint32_t cp) {
  char b[4];
  out.append(b, static_cast<std::size_t>(PutUTF8(b, cp) - b));
}

// From `i`, the index of the first backslash or of the first byte a JSON string may not
// hold as it stands (a control character, invalid UTF-8), or s.size().
inline std::size_t PlainUntilEscape(std::string_view s, std::size_t i) {
  for (i = Next<Stop::Any>(s, i); i < s.size(); i = Next<Stop::Any>(s, i)) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\' || c < 0x20) return i;
    std::size_t n = UTF8Len(s, i);  // 1 for '"' and <>&, which a string holds as they are
    if (n == 0) return i;
    i += n;
  }
  return s.size();
}

// Appends `"name":` in one step when the name needs no escaping (as nearly every name);
// false, with nothing appended, when it does.
template <Stop S>
inline bool AppendPlainName(std::string& out, std::string_view name) {
  if (Next<S>(name, 0) != name.size()) return false;
  std::size_t at = out.size();
  out.resize(at + name.size() + 3);
  char* p = out.data() + at;
  p[0] = '"';
  std::memcpy(p + 1, name.data(), name.size());
  p[name.size() + 1] = '"';
  p[name.size() + 2] = ':';
  return true;
}

// Appends the escape both written forms use for an ASCII byte: the short ones for '"', '\\'
// and five controls, \u00xx for any other.
inline void AppendEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\', 0, 0, 0, 0, 0};
  switch (c) {
    case '"': buf[1] = '"'; break;
    case '\\': buf[1] = '\\'; break;
    case '\b': buf[1] = 'b'; break;
    case '\f': buf[1] = 'f'; break;
    case '\n': buf[1] = 'n'; break;
    case '\r': buf[1] = 'r'; break;
    case '\t': buf[1] = 't'; break;
    default:
      std::memcpy(buf + 1, "u00", 3);
      buf[4] = kHex[c >> 4];
      buf[5] = kHex[c & 0xF];
      out.append(buf, 6);
      return;
  }
  out.append(buf, 2);
}

}  // namespace base::json::scan
