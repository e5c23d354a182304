// Parses a generated 100,000-line script from its file, against reading the
// same file, and prints the ratio of their times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/ratio.h"
#include "common/core/uniquefd.h"
#include "oa/oap/parser.h"

namespace {

constexpr int kLines = 100'000;
// Main sets this before the benchmarks run, as both of them open the script by this path in every
// iteration.
std::string scriptPath;

// One statement per line, cycling through the language's common forms.
std::string Script() {
  std::string s;
  char line[256];
  for (int i = 0; i < kLines; ++i) {
    // The text depends on i alone, so each run builds the same script. Cases 1 and 6 use a name
    // declared one line earlier: i = 11 reads v10 from i = 10, and i = 16 takes the length of
    // list15 from i = 15.
    switch (i % 10) {
      case 0: std::snprintf(line, sizeof line, "dcl v%d = %d\n", i, i); break;
      case 1: std::snprintf(line, sizeof line, "t.f%d = \"text %d\" .. v%d\n", i, i, i - 1); break;
      case 2: std::snprintf(line, sizeof line, "if x%d > 3 then y = y + 1 else y = y - 1 end\n", i); break;
      case 3: std::snprintf(line, sizeof line, "proc mod.f%d(a, b) return a * b + %d end\n", i, i); break;
      case 4: std::snprintf(line, sizeof line, "for i = 1, %d do s = s .. i end // loop %d\n", i, i); break;
      case 5: std::snprintf(line, sizeof line, "dcl list%d = {1, 2, 3, n = %d, [k] = 'v'}\n", i, i); break;
      case 6: std::snprintf(line, sizeof line, "print(format(\"%%d items\", #list%d))\n", i - 1); break;
      case 7: std::snprintf(line, sizeof line, "while n > 0 and not done do n = n - 1 end\n"); break;
      case 8: std::snprintf(line, sizeof line, "x = (a + b) * c / (d - e) ^ 2 %% %d\n", i); break;
      default: std::snprintf(line, sizeof line, "obj:method(k, v, \"%d\") /* %d */\n", i, i); break;
    }
    s += line;
  }
  return s;
}

// Opening the file is inside the timed loop, as in BM_ReadFile, so both times carry that cost.
void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto in = oa::oap::FileReader::Open(scriptPath);
    oa::oap::ParseResult r = oa::oap::Parse(*in, "bench.oa");
    if (!r) state.SkipWithError(r.error().Text().c_str());
    benchmark::DoNotOptimize(r.Stmts().data());
  }
  // Counts kLines once per iteration and divides by the time: 100,000 lines at 50 ms an iteration
  // show as 2,000,000 lines/s.
  state.counters["lines/s"] = benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// The baseline: reading the file whole, in 64 KiB reads.
void BM_ReadFile(benchmark::State& state) {
  // Allocated once outside the loop, so the baseline does not time the allocation.
  std::string buf(1 << 16, '\0');
  for (auto _ : state) {
    auto in = oa::oap::FileReader::Open(scriptPath);
    std::size_t total = 0;
    for (;;) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["lines/s"] = benchmark::Counter(kLines, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char path[] = "/tmp/oa_parse_bench_XXXXXX";
  // mkstemp writes the final name over the X characters, so path must be a writable array; it is
  // the file's name from here on.
  core::UniqueFd fd(mkstemp(path));
  if (!fd) {
    std::perror("mkstemp");
    return 1;
  }
  std::string text = Script();
  // A short write counts as a failure too, since a cut script would change what is measured.
  bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  fd.reset();
  scriptPath = path;
  auto in = oa::oap::FileReader::Open(scriptPath);
  // An untimed trial parse, so a bad script ends the program before any measurement. The file is
  // parsed only after a full write and a successful open; otherwise a lone "(" is parsed and in is
  // not dereferenced.
  oa::oap::ParseResult check = written && in ? oa::oap::Parse(*in, "bench.oa") : oa::oap::ParseText("(", "bench.oa");
  if (!check) {
    std::fprintf(stderr, "the generated script does not parse: %s", check.error().Text().c_str());
    ::unlink(path);
    return 1;
  }
  // These names must match the two registered functions.
  bench::RatioReporter reporter("BM_Parse", "BM_ReadFile");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("parse/read");
  benchmark::Shutdown();
  ::unlink(path);
  return 0;
}
