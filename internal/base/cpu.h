// What the CPU offers beyond the x86-64 baseline, asked once per process: the code paths
// for documents of megabytes (base64, JSON scanning) use AVX2 where it is there.
#pragma once

namespace base {

#if defined(__x86_64__)
inline bool HasAVX2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace base
