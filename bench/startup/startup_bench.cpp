// Wall time of a program run that only starts up and answers its version
// request or `-h`, for every program of the suite, against /bin/true in the same run.
// The programs are taken from ZOL_BIN_DIR (default: this build's bin
// directory); their exit status does not matter here, only that they ran.
// After the runs each program's time and ratio to /bin/true is printed,
// and the slowest.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "builddirs.h"
#include "bench/common/ratio.h"
#include "common/core/process.h"

namespace {

// Each program with the argument that asks it for its version: a command
// for some, an option for the others (a wrong one would time an error path
// instead, in some programs with a Consul look-up).
struct Program {
  const char* name;
  const char* version;
};
const Program kPrograms[] = {
    {"zol-ops-agent", "version"},   {"zol-event-pub", "-version"}, {"zol-event-sub", "-version"},
    {"zol-alert-track", "-version"}, {"kiv-event-sweep", "version"}, {"kiv-outlog", "-version"},
    {"kiv-oa", "version"},          {"zol-ops", "--version"},      {"kiv-live-drop", "-version"},
    {"kiv-stress", "-version"},     {"kiv-util", "-version"},      {"kiv-config", "-version"},
};

std::string BinDir() { return ztest::ProgramsDir(); }

// Seconds the run took, or a negative value when it could not be started.
double TimedRun(const std::vector<std::string>& argv) {
  core::ProcessOptions o;
  o.program = argv[0];
  o.args = argv;
  o.newProcessGroup = false;
  o.stdinSpec = core::Stdio::Null();
  o.stdoutSpec = core::Stdio::Null();
  o.stderrSpec = core::Stdio::Null();
  const auto start = std::chrono::steady_clock::now();
  auto child = core::Child::Start(o);
  if (!child) return -1;
  auto status = child->Wait();
  if (!status) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Run(benchmark::State& state, std::vector<std::string> argv) {
  for (auto _ : state) {
    double secs = TimedRun(argv);
    if (secs < 0) {
      state.SkipWithError(("cannot run " + argv[0]).c_str());
      break;
    }
    state.SetIterationTime(secs);
  }
  state.SetItemsProcessed(state.iterations());
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> names;
  benchmark::RegisterBenchmark("BM_True", [](benchmark::State& s) { Run(s, {"/bin/true"}); })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  for (const Program& program : kPrograms) {
    std::string path = BinDir() + "/" + program.name;
    if (!Exists(path)) continue;  // not built yet
    for (const char* arg : {program.version, "-h"}) {
      std::string name = std::string(program.name) + " " + arg;
      names.push_back(name);
      benchmark::RegisterBenchmark(name.c_str(), [path, a = std::string(arg)](benchmark::State& s) { Run(s, {path, a}); })
          ->UseManualTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.Rate("BM_True");
  if (base > 0) {
    std::printf("/bin/true: %.2f ms\n", 1e3 / base);
    std::string slowest;
    double worst = 0;
    for (const auto& n : names) {
      double rate = reporter.Rate(n);
      if (rate <= 0) continue;
      std::printf("%-26s %6.2f ms, ratio to /bin/true %.1f\n", n.c_str(), 1e3 / rate, base / rate);
      if (1 / rate > worst) worst = 1 / rate, slowest = n;
    }
    if (!slowest.empty()) std::printf("slowest: %s %.2f ms, ratio to /bin/true %.1f\n", slowest.c_str(), worst * 1e3, worst * base);
  }
  benchmark::Shutdown();
  return 0;
}
