#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace qv::bench {

// Prints as usual and keeps, per benchmark function, its CPU time per
// iteration and its counters: the median when the benchmark is repeated,
// else the single run. Ratios between benchmarks are computed from these.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  struct Figures {
    double cpu_time = 0;
    std::map<std::string, double> counters;
    bool median = false;
  };

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      const bool aggregate = r.run_type == Run::RT_Aggregate;
      if (aggregate && r.aggregate_name != "median") continue;
      auto [it, fresh] = results.try_emplace(r.run_name.function_name);
      Figures& f = it->second;
      if (!fresh && (f.median || !aggregate)) continue;
      f.cpu_time = r.GetAdjustedCPUTime();
      f.counters.clear();
      for (const auto& [name, c] : r.counters) f.counters[name] = c.value;
      f.median = aggregate;
    }
  }

  const Figures* Find(const std::string& function) const {
    auto it = results.find(function);
    return it == results.end() ? nullptr : &it->second;
  }

  std::map<std::string, Figures> results;
};

}  // namespace qv::bench
