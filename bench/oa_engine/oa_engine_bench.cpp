// The script engine on whole programs, each against the same program in
// python3 measured in the same run: recursive fib(30), a numeric loop of
// 10^7 rounds, building and summing a list of 10^6 numbers, 10^6 string
// concatenations into a list then joined, and method calls through a
// metalist, with the libraries' own procs. Times are the CPU time of the
// program's run (the engine's includes loading the script), so that other
// load on the machine does not tilt the ratios; both sides' results are
// compared before anything is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/common/ratio.h"
#include "oa/value/oaval.h"
#include "tests/oa_conformance/oa_run.h"
#include "testing/test_support.h"

namespace {

const char* const kPrograms[] = {"fib", "loop", "listsum", "strjoin", "methods"};

std::string ScriptDir() { return ztest::SourceDir() + "/bench/oa_engine/scripts/"; }

// The CPU time of this process so far (the engine runs on this thread
// alone).
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs the engine's program once: its seconds and its first result's text.
struct Outcome {
  double seconds = 0;
  std::string result;
  std::string error;
};

Outcome RunEngine(const std::string& name) {
  oa::LStateHandle L = oatest::NewScriptState();
  Outcome o;
  std::int64_t base = 0;
  const double start = CpuSeconds();
  auto err = oatest::RunScriptFile(*L, ScriptDir() + name + ".oa", {}, &base);
  o.seconds = CpuSeconds() - start;
  if (err) {
    o.error = *err;
  } else {
    o.result = L->reg.Get(base).String();
  }
  return o;
}

// The baseline: the distribution's python3 where there is one (it is on
// every machine, and built the same everywhere), else the first on PATH.
std::string PythonCommand() {
  static const std::string command = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  return command;
}

// The python side times its own run in CPU time: it prints the seconds
// and the program's "result".
const char kPythonTimer[] =
    "import sys, time\n"
    "src = open(sys.argv[1]).read()\n"
    "code = compile(src, sys.argv[1], 'exec')\n"
    "g = {'__name__': '__main__'}\n"
    "t = time.process_time()\n"
    "exec(code, g)\n"
    "print(time.process_time() - t)\n"
    "print(g.get('result'))\n";

Outcome RunPython(const std::string& name) {
  ztest::ChildOptions opts;
  opts.timeout = std::chrono::minutes(5);
  ztest::ChildResult r = ztest::RunChild({PythonCommand(), "-c", kPythonTimer, ScriptDir() + name + ".py"}, opts);
  Outcome o;
  if (r.exit_code != 0) {
    o.error = "python3: " + r.start_error + r.err;
    return o;
  }
  std::size_t nl = r.out.find('\n');
  o.seconds = std::atof(r.out.substr(0, nl).c_str());
  o.result = r.out.substr(nl + 1);
  while (!o.result.empty() && o.result.back() == '\n') o.result.pop_back();
  return o;
}

// One program on one side per iteration, timed by the side itself.
void BM_Program(benchmark::State& state, Outcome (*run)(const std::string&), const std::string& name) {
  for (auto _ : state) {
    Outcome o = run(name);
    if (!o.error.empty()) {
      state.SkipWithError(o.error.c_str());
      return;
    }
    state.SetIterationTime(o.seconds);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    ztest::ChildResult v = ztest::RunChild({PythonCommand(), "--version"}, ztest::ChildOptions{});
    std::printf("baseline: %s, %s", PythonCommand().c_str(), v.exit_code == 0 ? v.out.c_str() : "not found\n");
  }
  // Both sides must compute the same before their times mean anything.
  for (const char* name : kPrograms) {
    Outcome e = RunEngine(name);
    Outcome p = RunPython(name);
    if (!e.error.empty() || !p.error.empty() || e.result != p.result) {
      std::fprintf(stderr, "%s: engine %s%s, python %s%s\n", name, e.result.c_str(), e.error.c_str(),
                   p.result.c_str(), p.error.c_str());
      return 1;
    }
  }
  for (const char* name : kPrograms) {
    benchmark::RegisterBenchmark(("BM_Engine_" + std::string(name)).c_str(), BM_Program, RunEngine, std::string(name))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark(("BM_Python_" + std::string(name)).c_str(), BM_Program, RunPython, std::string(name))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->MinTime(1.0);
  }
  bench::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* name : kPrograms) {
    std::string label = std::string(name) + " engine/python";
    reporter.PrintRatio(label.c_str(), "BM_Engine_" + std::string(name), "BM_Python_" + std::string(name));
  }
  benchmark::Shutdown();
  return 0;
}
