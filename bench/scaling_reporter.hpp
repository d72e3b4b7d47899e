// Console reporter for benchmarks run at several input sizes: after the usual table it prints,
// per benchmark, how time grew from the smallest to the largest size. Bench programs only.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace zoral::bench {

// The first argument of each run is taken as its input size in bytes. A per-byte ratio near
// 1.0 means linear time; quadratic work would show a ratio close to the size ratio.
class ScalingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.run_name.args.empty()) continue;
      const double size = std::stod(run.run_name.args);
      seconds_by_size_[run.run_name.function_name][size] = run.real_accumulated_time / run.iterations;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [name, seconds_by_size] : seconds_by_size_) {
      if (seconds_by_size.size() < 2) continue;
      const auto& [small_size, small_seconds] = *seconds_by_size.begin();
      const auto& [large_size, large_seconds] = *seconds_by_size.rbegin();
      const double time_ratio = large_seconds / small_seconds;
      const double size_ratio = large_size / small_size;
      std::printf("%s: %.0f -> %.0f bytes: %.3f ms -> %.3f ms, time x%.2f for size x%.2f (per-byte ratio %.2f)\n",
                  name.c_str(), small_size, large_size, small_seconds * 1e3, large_seconds * 1e3, time_ratio,
                  size_ratio, time_ratio / size_ratio);
    }
  }

 private:
  std::map<std::string, std::map<double, double>> seconds_by_size_;
};

// The main of a scaling benchmark program (with the shipped heap settings, as every benchmark).
inline int run_with_scaling_report(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ScalingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace zoral::bench
