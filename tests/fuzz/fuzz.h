// What the fuzz targets share. A check that fails prints what disagreed and aborts, so that
// libFuzzer reports it like a crash and keeps the input.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fuzz {

[[noreturn]] inline void Fail(std::string_view what, std::string_view first = {}, std::string_view second = {}) {
  constexpr int kShown = 2000;  // enough to see the difference, short enough to read
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!first.empty() || !second.empty()) {
    std::fprintf(stderr, "  first:  %.*s\n  second: %.*s\n", static_cast<int>(std::min<size_t>(first.size(), kShown)),
                 first.data(), static_cast<int>(std::min<size_t>(second.size(), kShown)), second.data());
  }
  std::abort();
}

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(what);
}

inline void Same(std::string_view a, std::string_view b, std::string_view what) {
  if (a != b) Fail(what, a, b);
}

// Equal JSON values, numbers compared as the double-precision values a generic reader
// makes of them (so 1, 1.0 and 1e0 are one value, as are -0 and 0).
inline bool SameValue(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameValue(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

inline std::string_view View(const std::uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace fuzz
