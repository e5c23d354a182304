// A console reporter that keeps the time per iteration of two benchmarks and
// prints their ratio after the runs:
//
//   bench::RatioReporter reporter("BM_Ours", "BM_Baseline");
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   reporter.PrintRatio("ours/baseline");  // "ratio ours/baseline: 1.23"
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string numerator, std::string denominator)
      : numerator_(std::move(numerator)), denominator_(std::move(denominator)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // With repetitions the mean stands for the benchmark; without, the run.
      bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (!mean && (r.run_type != Run::RT_Iteration || r.repetitions > 1)) continue;
      const std::string& name = r.run_name.function_name;
      if (name == numerator_) num_ = r.GetAdjustedRealTime();
      if (name == denominator_) den_ = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "ratio <label>: x.xx" when both benchmarks ran.
  void PrintRatio(const char* label) const {
    if (num_ > 0 && den_ > 0) std::printf("ratio %s: %.2f\n", label, num_ / den_);
  }

 private:
  std::string numerator_, denominator_;
  double num_ = 0, den_ = 0;
};

}  // namespace bench
