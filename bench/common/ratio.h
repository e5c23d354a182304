// A console reporter that keeps the time per iteration of two benchmarks and
// prints their ratio after the runs:
//
//   bench::RatioReporter reporter("BM_Ours", "BM_Baseline");
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   reporter.PrintRatio("ours/baseline");  // "ratio ours/baseline: 1.23"
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// Whether a reported run stands for its benchmark: with repetitions their
// mean, without them the one run.
inline bool StandsForBenchmark(const benchmark::BenchmarkReporter::Run& r) {
  if (r.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate) return r.aggregate_name == "mean";
  return r.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration && r.repetitions <= 1;
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string numerator, std::string denominator)
      : numerator_(std::move(numerator)), denominator_(std::move(denominator)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!StandsForBenchmark(r)) continue;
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

// A console reporter that keeps the items per second of every benchmark
// (the mean of its repetitions when it has several), for ratios of rates
// between benchmarks whose iterations differ in size:
//
//   bench::RateReporter reporter;
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   double r = reporter.Ratio("BM_Ours", "BM_Baseline");  // 0 when either is missing
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!StandsForBenchmark(r)) continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && !r.error_occurred) rates_[r.run_name.function_name] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Items per second of the benchmark; 0 when it did not run.
  double Rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0 : it->second;
  }
  double Ratio(const std::string& numerator, const std::string& denominator) const {
    double d = Rate(denominator);
    return d > 0 ? Rate(numerator) / d : 0;
  }

 private:
  std::map<std::string, double> rates_;
};

// A console reporter that keeps the time per iteration of every benchmark,
// for programs that compare several pairs:
//
//   bench::TimesReporter reporter;
//   benchmark::RunSpecifiedBenchmarks(&reporter);
//   reporter.PrintRatio("fib", "BM_Ours_fib", "BM_Base_fib");  // "ratio fib: 0.42"
class TimesReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!StandsForBenchmark(r)) continue;
      if (!r.error_occurred) times_[r.run_name.function_name] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints "ratio <label>: x.xx" when both benchmarks ran.
  void PrintRatio(const char* label, const std::string& numerator, const std::string& denominator) const {
    auto num = times_.find(numerator);
    auto den = times_.find(denominator);
    if (num != times_.end() && den != times_.end() && den->second > 0) {
      std::printf("ratio %s: %.2f\n", label, num->second / den->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace bench
