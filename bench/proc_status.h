// What the benchmarks read of their own process: fields of /proc/self/status, resetting the
// peak resident size, and the median of a set of figures.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A field of /proc/<proc>/status in kB ("VmRSS", "VmHWM"; "Threads" as a count), -1 when
// absent; `proc` is "self" or the id of a child.
inline long ProcStatus(const std::string& key, const std::string& proc = "self") {
  std::ifstream in("/proc/" + proc + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Sets the peak resident size back to the current one.
inline bool ResetPeak(const std::string& proc = "self") {
  std::ofstream out("/proc/" + proc + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

}  // namespace bench
