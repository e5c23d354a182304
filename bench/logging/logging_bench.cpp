// Records per second through the logger into a writer that discards them,
// with the "file" and "json" formats, against writing the same line, already
// formatted, with fwrite. After the runs the ratios to the fwrite baseline
// are printed.
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "common/event/event.h"
#include "common/logging/logging.h"

namespace {

class Discard final : public logging::Writer {
 public:
  core::Result<void> Write(std::string_view text) override {
    bytes_ += text.size();
    benchmark::DoNotOptimize(bytes_);
    return core::Ok();
  }

 private:
  std::size_t bytes_ = 0;
};

std::shared_ptr<logging::Logger> LoggerFor(const char* format) {
  auto l = logging::New("bench");
  l->SetHandlers({std::make_shared<logging::WriterHandler>(
      std::make_shared<Discard>(), event::format::Lookup(event::format::LogFormatters(), format))});
  return l;
}

void LogThrough(benchmark::State& state, const char* format) {
  auto l = LoggerFor(format);
  std::int64_t i = 0;
  for (auto _ : state) l->Info("bench.message", ++i, "some text");
  state.SetItemsProcessed(state.iterations());
}

void BM_LoggerFile(benchmark::State& state) { LogThrough(state, "file"); }
void BM_LoggerJson(benchmark::State& state) { LogThrough(state, "json"); }

void BM_FwriteBaseline(benchmark::State& state) {
  FILE* null = std::fopen("/dev/null", "w");
  if (null == nullptr) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  const std::string line =
      "2018-03-02T15:10:57.123456-05:00 INFO  [logging_bench.cpp:36] [bench] - bench.message [p1:1 p2:some text]\n";
  for (auto _ : state) benchmark::DoNotOptimize(std::fwrite(line.data(), 1, line.size(), null));
  std::fclose(null);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FwriteBaseline);
BENCHMARK(BM_LoggerFile);
BENCHMARK(BM_LoggerJson);

// Keeps the records-per-second figure of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  event::SetNodeNameSource([] { return std::pair<std::string, core::Error>("node1", core::Error()); });
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto base = reporter.rates.find("BM_FwriteBaseline");
  if (base != reporter.rates.end() && base->second > 0) {
    for (const char* name : {"BM_LoggerFile", "BM_LoggerJson"}) {
      auto it = reporter.rates.find(name);
      if (it == reporter.rates.end()) continue;
      std::printf("%s: %.0f records/s, %.4f of the fwrite baseline (%.0f lines/s); fwrite is %.1fx faster\n", name,
                  it->second, it->second / base->second, base->second, base->second / it->second);
    }
  }
  benchmark::Shutdown();
  return 0;
}
