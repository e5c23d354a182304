// Task runs per second through the agent's scheduler against a plain loop
// that starts and reaps the same command. The scheduler runs a list of
// periodic tasks whose command is /bin/true under -Xnowait, so each task
// starts again as soon as its run ends; an iteration is one scheduling
// cycle that ends at the -Xmaxtasks completion limit. The baseline starts
// /bin/true with posix_spawn and waits for it with waitpid, one after
// another. The agent's own processor time per run is reported beside.
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/common/ratio.h"
#include "xm/exec/xmexec.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"

extern char** environ;

namespace {

constexpr int kTasks = 8;
constexpr int kRunsPerCycle = 400;

double cpuSeconds() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

xm::Txmanager& manager() {
  static xm::Txmanager m;
  static bool made = false;
  if (!made) {
    for (int i = 0; i < kTasks; ++i) {
      xm::TaskInfo t;
      t.TaskName = "true" + std::to_string(i);
      t.TaskRunType = "periodic";
      t.ExeFreq.SetDuration(std::chrono::seconds(1));
      t.CollectorPgm = "true";
      t.CollectorType = "ext";
      t.Publisher = "none";
      t.ErrorAction = "cancel";
      t.TimeOutAction = "cancel";
      xm::TaskInfo* stored = m.Tasks.append(t);
      m.mapNewTaskName(t.TaskName, stored);
    }
    made = true;
  }
  return m;
}

void BM_Scheduler(benchmark::State& state) {
  xm::Txmanager& m = manager();
  double cpu = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < m.Tasks.size(); ++i) xm::setTaskStatus(m.Tasks[i], xm::kStopped);
    m.completedTaskInstances = 0;
    m.xmCommand = core::Chan<std::string>(0);
    m.bkChan = core::Chan<xm::bkmsg>(xm::kCompletionRoom);
    double c0 = cpuSeconds();
    xm::runTasks(m);
    cpu += cpuSeconds() - c0;
    runs += m.completedTaskInstances;
  }
  state.SetItemsProcessed(runs);
  state.counters["agent_cpu_us_per_run"] = runs > 0 ? cpu / static_cast<double>(runs) * 1e6 : 0;
}

void BM_SpawnWaitLoop(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  std::int64_t runs = 0;
  double c0 = cpuSeconds();
  for (auto _ : state) {
    for (int i = 0; i < kRunsPerCycle; ++i) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
        state.SkipWithError("posix_spawn failed");
        return;
      }
      int st = 0;
      ::waitpid(pid, &st, 0);
      ++runs;
    }
  }
  state.SetItemsProcessed(runs);
  state.counters["cpu_us_per_run"] = runs > 0 ? (cpuSeconds() - c0) / static_cast<double>(runs) * 1e6 : 0;
}

BENCHMARK(BM_Scheduler)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SpawnWaitLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  xm::useSystemFutexHash();  // as the agent does, before any thread
  char dir[] = "/tmp/agent_spawn_bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv("TMPDIR", dir, 1);
  xm::registerOptions();
  xm::u.path = "/bin";
  xm::u.Xnowait = true;
  xm::u.quiet = true;
  xm::u.Xtsfuzz = 0;
  xm::u.Xmaxtasks = kRunsPerCycle;

  benchmark::Initialize(&argc, argv);
  bench::RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (double r = reporter.Ratio("BM_Scheduler", "BM_SpawnWaitLoop"); r > 0) {
    std::printf("scheduler: %.0f task runs/s, %.3f of the posix_spawn+waitpid loop (%.0f runs/s)\n",
                reporter.Rate("BM_Scheduler"), r, reporter.Rate("BM_SpawnWaitLoop"));
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
