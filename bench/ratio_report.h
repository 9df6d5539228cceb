// A console reporter that also keeps each benchmark's median real time, so that a benchmark
// can print ratios between rows measured in the same run (a cost beside its floor).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration && !r.error_occurred)
        times_[r.run_name.str()].push_back(r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit));
    ConsoleReporter::ReportRuns(runs);
  }

  // The median seconds per iteration of a benchmark by its full name ("BM_Job/kB:2048"),
  // NaN when it did not run.
  double Seconds(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.empty()) return std::nan("");
    std::vector<double> v = it->second;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
  }

  // One line: "label  a ms / b ms = r.rrx (target <= t)"; nothing when a side did not run.
  void Ratio(const std::string& label, double a, double b, double target) const {
    if (std::isnan(a) || std::isnan(b) || b <= 0) return;
    double r = a / b;
    std::printf("%-44s %9.3f ms / %9.3f ms = %5.2fx (target <= %.1fx)%s\n", label.c_str(), a * 1e3, b * 1e3, r,
                target, r <= target ? "" : "  OVER");
  }

 private:
  std::map<std::string, std::vector<double>> times_;
};

}  // namespace bench
