// What the CPU offers beyond the x86-64 baseline, asked once per process: the code paths
// for documents of megabytes (base64, JSON scanning) use AVX2 where it is there. Tests turn
// it off to run, on any machine, the loops that CPUs without it take.
#pragma once

#include <atomic>

namespace base {

#if defined(__x86_64__)
namespace detail {

// 1: AVX2 is used, 0: it is not, -1: not asked yet. One relaxed load is all a caller pays;
// a test may switch it while other threads read it.
inline constinit std::atomic<signed char> avx2{-1};

[[gnu::cold, gnu::noinline]] inline signed char askAVX2() {
  __builtin_cpu_init();
  signed char unknown = -1;
  // A switch made by a test before the first question stands.
  avx2.compare_exchange_strong(unknown, __builtin_cpu_supports("avx2") ? 1 : 0, std::memory_order_relaxed);
  return avx2.load(std::memory_order_relaxed);
}

}  // namespace detail

inline bool HasAVX2() {
  signed char v = detail::avx2.load(std::memory_order_relaxed);
  if (v < 0) [[unlikely]] v = detail::askAVX2();
  return v > 0;
}

// For tests: false takes the paths of CPUs without AVX2; true goes back to what the CPU has.
inline void SetAVX2ForTesting(bool use) {
  __builtin_cpu_init();
  detail::avx2.store(use && __builtin_cpu_supports("avx2") ? 1 : 0, std::memory_order_relaxed);
}
#else
// Nothing to switch: these CPUs always take the portable paths.
inline void SetAVX2ForTesting(bool) {}
#endif

}  // namespace base
