/*
 * Backs json_scan.h's Next for runs that outlast its first four blocks, on x86-64 only. Where the
 * CPU reports AVX2, sixty-four bytes are tested per step as two 32-byte masks built with the same
 * tests as mask16. Sixteen-byte SSE2 blocks and then single bytes finish the remainder. The three
 * Stop kinds are instantiated here for the header's extern declarations.
 */
#include "base/json_scan.h"

#include "base/cpu.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace base::json::scan::detail {

#if defined(__x86_64__)
namespace {

// The stop bytes among 32, as a bit each; the same tests as mask16.
template <Stop S>
[[gnu::always_inline]] __attribute__((target("avx2"))) inline __m256i mask32(const char* p) {
  const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  __m256i m = _mm256_or_si256(_mm256_cmpeq_epi8(x, _mm256_set1_epi8('"')), _mm256_cmpeq_epi8(x, _mm256_set1_epi8('\\')));
  if constexpr (S == Stop::Any) {
    // AVX2 has only a signed greater-than, so 0x20 > x is tested: bytes from 0x80 are negative and
    // are caught with the controls.
    m = _mm256_or_si256(m, _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), x));
  } else {
    // The saturating subtract leaves zero only for bytes up to 0x1F: 0x20 gives 1, 0x80 gives
    // 0x61.
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(_mm256_subs_epu8(x, _mm256_set1_epi8(0x1F)), _mm256_setzero_si256()));
  }
  if constexpr (S != Stop::JCS) {
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(_mm256_or_si256(x, _mm256_set1_epi8(2)), _mm256_set1_epi8(0x3E)));
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(x, _mm256_set1_epi8('&')));
  }
  if constexpr (S == Stop::Marshal)
    m = _mm256_or_si256(m, _mm256_cmpeq_epi8(x, _mm256_set1_epi8(static_cast<char>(0xE2))));
  return m;
}

// Sixty-four bytes a step; the block that holds a stop byte is looked at again to find it.
template <Stop S>
__attribute__((target("avx2"))) std::size_t nextAVX2(const char* p, std::size_t i, std::size_t n) {
  for (; i + 64 <= n; i += 64) {
    __m256i lo = mask32<S>(p + i), hi = mask32<S>(p + i + 32);
    // One testz over both halves tells whether any stop is present; the movemasks are taken only
    // then.
    if (!_mm256_testz_si256(_mm256_or_si256(lo, hi), _mm256_or_si256(lo, hi))) {
      auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(lo));
      if (m) return i + static_cast<std::size_t>(__builtin_ctz(m));
      // lo held no stop, so hi has one and ctz gets a nonzero mask.
      return i + 32 + static_cast<std::size_t>(__builtin_ctz(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))));
    }
  }
  // Fewer than sixty-four bytes remain from here; NextLong's loops finish them.
  return i;
}

}  // namespace

template <Stop S>
std::size_t NextLong(const char* p, std::size_t i, std::size_t n) {
  // Without AVX2 the sixteen-byte loop covers the whole run.
  if (HasAVX2()) i = nextAVX2<S>(p, i, n);
  for (; i + 16 <= n; i += 16)
    if (unsigned m = mask16<S>(p + i)) return i + static_cast<std::size_t>(__builtin_ctz(m));
  while (i < n && !IsStop<S>(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

template std::size_t NextLong<Stop::JCS>(const char*, std::size_t, std::size_t);
template std::size_t NextLong<Stop::Marshal>(const char*, std::size_t, std::size_t);
template std::size_t NextLong<Stop::Any>(const char*, std::size_t, std::size_t);
#endif

}  // namespace base::json::scan::detail
