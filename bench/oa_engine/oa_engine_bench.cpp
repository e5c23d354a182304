// The script engine on whole programs, each against the same program in
// python3 measured in the same run: recursive fib(30), a numeric loop of
// 10^7 rounds, building and summing a list of 10^6 numbers, 10^6 string
// concatenations into a list then joined, and method calls through a
// metalist, with the libraries' own procs; then programs that allocate:
// binary trees of depth 14, a million str keys stored and looked up,
// 300,000 records formatted, a million coroutine switches, and pattern
// search and substitution over a few MB. Times are the CPU time of the
// program's run (the engine's includes loading the script), so that other
// load on the machine does not tilt the ratios; both sides' results are
// compared before anything is timed.
//
// After the in-process timings every program also runs as whole processes
// (kiv-oa and python3), the two sides taking turns, OA_BENCH_ROUNDS rounds
// (default 5): the processor time (user and system) and the peak resident
// memory of each run, as min/median/max, the ratios of the medians, and the
// engine/python ratio of each round's pair of runs as min/median/max.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <vector>

#include "bench/common/ratio.h"
#include "common/core/uniquefd.h"
#include "oa/value/oaval.h"
#include "tests/oa_conformance/oa_run.h"
#include "testing/test_support.h"

namespace {

const char* const kPrograms[] = {"fib",     "loop",    "listsum",  "strjoin",  "methods",
                                 "bintrees", "strmap", "records", "pingpong", "patterns"};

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

// One whole process: its processor time and peak resident memory, with
// standard output kept (to compare the results).
struct ProcessRun {
  double seconds = 0;
  double peakMiB = 0;
  std::string out;
  bool ok = false;
};

extern "C" char** environ;

ProcessRun RunProcess(const std::vector<std::string>& argv) {
  ProcessRun run;
  char outName[] = "/tmp/oa_engine_bench_XXXXXX";
  const core::UniqueFd out(mkstemp(outName));
  if (!out) return run;
  const int outFd = out.get();
  unlink(outName);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc == 0) {
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kB
    lseek(outFd, 0, SEEK_SET);
    char buf[4096];
    for (ssize_t n; (n = read(outFd, buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
  }
  return run;
}

std::vector<std::string> EngineCommand(const std::string& name) {
  return {ztest::BinPath("kiv-oa"), "-exec", "put(loadfile('" + ScriptDir() + name + ".oa')())"};
}

std::vector<std::string> PythonProcessCommand(const std::string& name) {
  const std::string run = "exec(compile(open('" + ScriptDir() + name + ".py').read(), 'p', 'exec')); print(result)";
  return {PythonCommand(), "-c", run};
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v.front(), v[v.size() / 2], v.back()};
}

// The interleaved whole-process runs; false when a run failed or the two
// sides disagree.
bool RunWholeProcesses() {
  int rounds = 5;
  if (const char* r = std::getenv("OA_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("whole processes, %d interleaved rounds: cpu s and peak MiB as min/median/max "
              "(a peak counts at least this process's %.0f MiB)\n",
              rounds, static_cast<double>(self.ru_maxrss) / 1024.0);
  bool ok = true;
  for (const char* name : kPrograms) {
    std::vector<double> et, ep, pt, pp, rt;
    for (int i = 0; i < rounds; ++i) {
      const ProcessRun e = RunProcess(EngineCommand(name));
      const ProcessRun p = RunProcess(PythonProcessCommand(name));
      if (!e.ok || !p.ok || e.out != p.out) {
        std::fprintf(stderr, "%s: engine %s, python %s\n", name, e.out.c_str(), p.out.c_str());
        ok = false;
        break;
      }
      et.push_back(e.seconds);
      ep.push_back(e.peakMiB);
      pt.push_back(p.seconds);
      pp.push_back(p.peakMiB);
      // The round's own ratio: its two runs are next to each other, so a
      // slower spell of the machine weighs on both.
      if (p.seconds > 0) rt.push_back(e.seconds / p.seconds);
    }
    if (et.empty()) continue;
    const Spread a = SpreadOf(et), b = SpreadOf(pt), c = SpreadOf(ep), d = SpreadOf(pp), r = SpreadOf(rt);
    std::printf("%-9s cpu engine %.3f/%.3f/%.3f python %.3f/%.3f/%.3f ratio %.2f (rounds %.2f/%.2f/%.2f) | "
                "peak engine %.1f/%.1f/%.1f python %.1f/%.1f/%.1f ratio %.2f\n",
                name, a.min, a.median, a.max, b.min, b.median, b.max, a.median / b.median, r.min, r.median, r.max,
                c.min, c.median, c.max, d.min, d.median, d.max, c.median / d.median);
  }
  std::printf("\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    ztest::ChildResult v = ztest::RunChild({PythonCommand(), "--version"}, ztest::ChildOptions{});
    std::printf("baseline: %s, %s", PythonCommand().c_str(), v.exit_code == 0 ? v.out.c_str() : "not found\n");
  }
  // The whole processes first: a child's peak counts the memory of this
  // process at the start, which stays small only before the in-process runs.
  const bool wholeOk = RunWholeProcesses();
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
  return wholeOk ? 0 : 1;
}
