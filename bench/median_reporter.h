#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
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

// Initialises the library with the command line and runs the benchmarks it
// selects into `reporter`; false when it has arguments the library does not know.
inline bool RunBenchmarks(int* argc, char** argv, MedianReporter& reporter) {
  benchmark::Initialize(argc, argv);
  if (benchmark::ReportUnrecognizedArguments(*argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return true;
}

// What a ratio must reach: at most or at least `limit`; none by default.
struct Goal {
  enum class Kind { kNone, kAtMost, kAtLeast };
  Kind kind = Kind::kNone;
  double limit = 0;

  static Goal AtMost(double limit) { return {Kind::kAtMost, limit}; }
  static Goal AtLeast(double limit) { return {Kind::kAtLeast, limit}; }
};

// Ends a ratio's line with its goal, if any, and whether `ratio` met it (never
// when the ratio could not be computed).
inline void PrintGoal(double ratio, bool computed, Goal goal) {
  if (goal.kind != Goal::Kind::kNone) {
    const bool at_most = goal.kind == Goal::Kind::kAtMost;
    const bool met = computed && (at_most ? ratio <= goal.limit : ratio >= goal.limit);
    std::printf("  goal %s%.2f %s", at_most ? "<=" : ">=", goal.limit, met ? "met" : "MISSED");
  }
  std::printf("\n");
}

// Prints `counter` of the benchmark functions `a` and `b` ("BM_" left off
// in the names) and their ratio a/b, with the goal and whether it was met.
inline void PrintRatio(const MedianReporter& r, const std::string& a, const std::string& b, const std::string& counter,
                       Goal goal = {}) {
  const auto *fa = r.Find("BM_" + a), *fb = r.Find("BM_" + b);
  if (fa == nullptr || fb == nullptr || !fa->counters.contains(counter) || !fb->counters.contains(counter)) return;
  const double va = fa->counters.at(counter), vb = fb->counters.at(counter);
  const double ratio = vb != 0 ? va / vb : 0;
  std::printf("%-24s %-18s %10.3f  %-18s %10.3f  ratio %7.3f", counter.c_str(), a.c_str(), va, b.c_str(), vb, ratio);
  PrintGoal(ratio, vb != 0, goal);
}

// Prints the CPU time per iteration of `a` over that of `b` ("BM_" left off
// in the names), with the goal and whether it was met.
inline void PrintCpuRatio(const MedianReporter& r, const std::string& what, const std::string& a,
                          const std::string& b, Goal goal = {}) {
  const auto *fa = r.Find("BM_" + a), *fb = r.Find("BM_" + b);
  if (fa == nullptr || fb == nullptr || fb->cpu_time <= 0) return;
  const double ratio = fa->cpu_time / fb->cpu_time;
  std::printf("%-48s %-40s %8.3f", what.c_str(), (a + " / " + b).c_str(), ratio);
  PrintGoal(ratio, true, goal);
}

}  // namespace qv::bench
