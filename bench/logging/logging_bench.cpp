// Records per second through the logger in its "file" and "json" formats,
// written with one write(2) per record to /dev/null, against spdlog writing
// the same fields (time stamp with microseconds and offset, level, file and
// line, source, message with its two parameters) through a sink that also
// makes one write(2) per record, in the same run. fwrite of a ready line is
// kept for orientation. After the runs the ratios are printed; spdlog's part
// is left out when the build found no spdlog.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#ifdef ZOL_HAVE_SPDLOG
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#endif

#include "bench/common/ratio.h"
#include "common/event/event.h"
#include "common/logging/logging.h"

namespace {

int DevNull() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

// Takes the line and drops it: the cost of building and formatting a record
// alone, without the system call that dominates on a loaded machine.
class DiscardWriter final : public logging::Writer {
 public:
  core::Result<void> Write(std::string_view text) override {
    benchmark::DoNotOptimize(text.data());
    return core::Ok();
  }
};

std::shared_ptr<logging::Logger> LoggerFor(const char* format, bool write = true) {
  auto l = logging::New("bench");
  std::shared_ptr<logging::Writer> w;
  if (write) {
    w = std::make_shared<logging::FdWriter>(DevNull());
  } else {
    w = std::make_shared<DiscardWriter>();
  }
  l->SetHandlers({std::make_shared<logging::WriterHandler>(
      std::move(w), event::format::Lookup(event::format::LogFormatters(), format))});
  return l;
}

void LogThrough(benchmark::State& state, const char* format, bool write = true) {
  auto l = LoggerFor(format, write);
  std::int64_t i = 0;
  for (auto _ : state) l->Info("bench.message", ++i, "some text");
  state.SetItemsProcessed(state.iterations());
}

void BM_LoggerFile(benchmark::State& state) { LogThrough(state, "file"); }
void BM_LoggerJson(benchmark::State& state) { LogThrough(state, "json"); }
void BM_LoggerFileNoWrite(benchmark::State& state) { LogThrough(state, "file", false); }
void BM_LoggerJsonNoWrite(benchmark::State& state) { LogThrough(state, "json", false); }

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
BENCHMARK(BM_LoggerFileNoWrite);
BENCHMARK(BM_LoggerJsonNoWrite);

#ifdef ZOL_HAVE_SPDLOG
// One write(2) of the formatted record, as the logger's descriptor writer;
// with a negative descriptor the record is formatted and dropped.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (fd_ < 0) {
      benchmark::DoNotOptimize(buf.data());
      return;
    }
    const char* p = buf.data();
    std::size_t n = buf.size();
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) return;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void flush_() override {}

 private:
  int fd_;
};

void SpdlogThrough(benchmark::State& state, int fd) {
  auto sink = std::make_shared<FdSink>(fd);
  spdlog::logger l("bench", sink);
  l.set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%f%z %-5l [%s:%#] [%n] - %v"));
  l.set_level(spdlog::level::info);
  std::int64_t i = 0;
  for (auto _ : state) {
    l.log(spdlog::source_loc{__FILE__, __LINE__, static_cast<const char*>(__func__)}, spdlog::level::info,
          "bench.message [p1:{} p2:{}]", ++i, "some text");
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_Spdlog(benchmark::State& state) { SpdlogThrough(state, DevNull()); }
void BM_SpdlogNoWrite(benchmark::State& state) { SpdlogThrough(state, -1); }
BENCHMARK(BM_Spdlog);
BENCHMARK(BM_SpdlogNoWrite);
#endif

}  // namespace

int main(int argc, char** argv) {
  event::SetNodeNameSource([] { return std::pair<std::string, core::Error>("node1", core::Error()); });
  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : {"BM_LoggerFile", "BM_LoggerJson"}) {
    double rate = reporter.Rate(name);
    if (rate <= 0) continue;
    std::printf("%s: %.0f records/s, %.0f ns per record\n", name, rate, 1e9 / rate);
    if (double r = reporter.Ratio(name, "BM_Spdlog"); r > 0) std::printf("ratio %s/spdlog: %.2f\n", name, r);
    if (double r = reporter.Ratio(name, "BM_FwriteBaseline"); r > 0) std::printf("ratio %s/fwrite: %.3f\n", name, r);
  }
  for (const char* name : {"BM_LoggerFileNoWrite", "BM_LoggerJsonNoWrite"}) {
    double rate = reporter.Rate(name);
    if (rate <= 0) continue;
    std::printf("%s: %.0f records/s, %.0f ns per record\n", name, rate, 1e9 / rate);
    if (double r = reporter.Ratio(name, "BM_SpdlogNoWrite"); r > 0)
      std::printf("ratio %s/spdlog without write: %.2f\n", name, r);
  }
#ifndef ZOL_HAVE_SPDLOG
  std::printf("spdlog was not found at build time; its comparison is left out\n");
#endif
  benchmark::Shutdown();
  return 0;
}
