// The scheduler under a steady load against a paced spawn loop. A list of
// periodic tasks whose command is /bin/true, each due every second, runs in
// this process for a while; every second the process's threads, resident
// memory, completed runs and own processor time are sampled. Then a loop
// that starts /bin/true with posix_spawn and reaps it with waitpid, as many
// times every second as there are tasks, runs as long on the same
// processors. Children's processor time is left out of both figures.
//
//   agent_load_bench [--tasks=1000] [--seconds=20] [--cpus=0,1] [--loop=no]
//
// --loop=no leaves the spawn loop out, for profiles of the agent alone.
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/core/channel.h"
#include "xm/exec/xmexec.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  int tasks = 1000;
  int seconds = 20;
  std::string cpus = "0,1";
  bool loop = true;
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&](const char* name) -> const char* {
      std::string prefix = std::string(name) + "=";
      return s.rfind(prefix, 0) == 0 ? argv[i] + prefix.size() : nullptr;
    };
    if (const char* v = value("--tasks")) a.tasks = std::max(1, std::atoi(v));
    else if (const char* v = value("--seconds")) a.seconds = std::max(3, std::atoi(v));
    else if (const char* v = value("--cpus")) a.cpus = v;
    else if (const char* v = value("--loop")) a.loop = std::string(v) != "no";
    else std::fprintf(stderr, "ignored: %s\n", argv[i]);
  }
  return a;
}

// Binds the process (and the children it starts) to the listed processors.
bool bindTo(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    CPU_SET(std::atoi(list.substr(at, end - at).c_str()), &set);
    at = end + 1;
  }
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Processor time of the process itself (RUSAGE_SELF), or of the children
// it has reaped (RUSAGE_CHILDREN): each /bin/true's exec, loading and exit,
// and whatever a child did before its exec.
double cpuSeconds(int who = RUSAGE_SELF) {
  rusage r{};
  ::getrusage(who, &r);
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// The process's context switches so far, of every thread it had: the ones
// it gave up the processor for (a wait), and the ones it was made to.
struct Switches {
  long voluntary = 0, involuntary = 0;
  Switches operator-(const Switches& o) const { return {voluntary - o.voluntary, involuntary - o.involuntary}; }
};
Switches switches() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  return {r.ru_nvcsw, r.ru_nivcsw};
}

// A field of /proc/self/status ("Threads", "VmRSS" in kB).
long statusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

struct Sample {
  double at;  // seconds since the start
  long threads, rssKiB;
  std::int64_t runs;
  double cpu, childCpu;
  Switches sw;
};

double median(std::vector<long> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : static_cast<double>(v[v.size() / 2]);
}

struct Loop {
  double runsPerSecond = 0, cpuPerRun = 0, childCpuPerRun = 0;
  double voluntaryPerRun = 0, involuntaryPerRun = 0;
};

// /bin/true started and reaped as the schedule asks: `perSecond` more runs
// due at the start of every second, started one after another as long as
// any are due, for `seconds` seconds.
Loop spawnLoop(int perSecond, int seconds) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  std::int64_t runs = 0;
  const double c0 = cpuSeconds();
  const double k0 = cpuSeconds(RUSAGE_CHILDREN);
  const Switches s0 = switches();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (auto now = start; now < end; now = Clock::now()) {
    const auto second = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
    if (runs >= static_cast<std::int64_t>(perSecond) * (second + 1)) {
      std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
      continue;
    }
    pid_t pid = 0;
    if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) continue;
    int st = 0;
    ::waitpid(pid, &st, 0);
    ++runs;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const Switches sw = switches() - s0;
  const double n = static_cast<double>(std::max<std::int64_t>(runs, 1));
  return {static_cast<double>(runs) / wall, (cpuSeconds() - c0) / n, (cpuSeconds(RUSAGE_CHILDREN) - k0) / n,
          static_cast<double>(sw.voluntary) / n, static_cast<double>(sw.involuntary) / n};
}

}  // namespace

int main(int argc, char** argv) {
  xm::useSystemFutexHash();  // as the agent does, before any thread
  const Args args = parse(argc, argv);
  if (!bindTo(args.cpus)) std::fprintf(stderr, "could not bind to processors %s\n", args.cpus.c_str());
  char dir[] = "/tmp/agent_load_bench.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  ::setenv("TMPDIR", dir, 1);
  xm::registerOptions();
  xm::u.path = "/bin";
  xm::u.quiet = true;
  xm::u.Xtsfuzz = 0;
  xm::u.minexecfreq = std::chrono::seconds(1);

  static xm::Txmanager m;
  for (int i = 0; i < args.tasks; ++i) {
    xm::TaskInfo t;
    t.TaskName = "true" + std::to_string(i);
    t.TaskRunType = "periodic";
    t.ExeFreq.SetDuration(std::chrono::seconds(1));
    t.CollectorPgm = "true";
    t.CollectorType = "ext";
    t.Publisher = "none";
    t.ErrorAction = "cancel";
    t.TimeOutAction = "cancel";
    t.TaskStatus = std::string(xm::kStopped);
    xm::TaskInfo* stored = m.Tasks.append(t);
    m.mapNewTaskName(t.TaskName, stored);
  }
  m.xmCommand = core::Chan<std::string>(0);
  m.bkChan = core::Chan<xm::bkmsg>(xm::kCompletionRoom);

  const long threadsBefore = statusField("Threads");
  const auto start = Clock::now();
  std::thread loop([] { xm::runTasks(m); });
  std::vector<Sample> samples;
  for (int s = 1; s <= args.seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    samples.push_back({std::chrono::duration<double>(Clock::now() - start).count(), statusField("Threads"),
                       statusField("VmRSS"), m.completedTaskInstances.load(), cpuSeconds(), cpuSeconds(RUSAGE_CHILDREN),
                       switches()});
    const Sample& x = samples.back();
    std::fprintf(stderr, "%5.1f s: %ld threads, %ld KiB, %lld runs\n", x.at, x.threads, x.rssKiB,
                 static_cast<long long>(x.runs));
  }
  std::fprintf(stderr, "sampled; ending the agent\n");
  m.xmCommand.Send("shutdown");
  loop.join();

  // From the first sample on: the start, when every task is due at once,
  // is left out.
  const Sample& first = samples.front();
  const Sample& last = samples.back();
  const std::int64_t runs = last.runs - first.runs;
  const double agentRate = static_cast<double>(runs) / (last.at - first.at);
  const double agentCpu = runs > 0 ? (last.cpu - first.cpu) / static_cast<double>(runs) : 0;
  const double childCpu = runs > 0 ? (last.childCpu - first.childCpu) / static_cast<double>(runs) : 0;
  const Switches agentSw = last.sw - first.sw;
  const double perRun = static_cast<double>(std::max<std::int64_t>(runs, 1));
  long most = 0;
  std::vector<long> rss;
  for (const Sample& s : samples) {
    most = std::max(most, s.threads);
    rss.push_back(s.rssKiB);
  }
  // Fixed: the main thread (the sampler, counted before the loop), the loop
  // and the thread that delivers the agent's signals to it.
  std::printf("agent: %d tasks due every second, %d s on processors %s\n", args.tasks, args.seconds,
              args.cpus.c_str());
  std::printf("threads: most %ld, before the loop %ld, bound %ld (tasks + fixed)\n", most, threadsBefore,
              threadsBefore + args.tasks + 2);
  std::printf("rss KiB: first %ld, median %.0f, last %ld\n", rss.front(), median(rss), rss.back());
  std::printf("agent: %.1f runs/s, %.1f us processor time per run, %lld runs in all\n", agentRate, agentCpu * 1e6,
              static_cast<long long>(m.completedTaskInstances.load()));
  std::printf("agent: %.1f us processor time per run with its children's (%.1f us theirs)\n",
              (agentCpu + childCpu) * 1e6, childCpu * 1e6);
  std::printf("agent: context switches per run %.2f voluntary, %.2f involuntary\n",
              static_cast<double>(agentSw.voluntary) / perRun, static_cast<double>(agentSw.involuntary) / perRun);

  if (args.loop) {
    const Loop base = spawnLoop(args.tasks, args.seconds);
    std::printf("posix_spawn+waitpid loop: %.1f runs/s, %.1f us processor time per run\n", base.runsPerSecond,
                base.cpuPerRun * 1e6);
    std::printf("posix_spawn+waitpid loop: %.1f us processor time per run with its children's (%.1f us theirs)\n",
                (base.cpuPerRun + base.childCpuPerRun) * 1e6, base.childCpuPerRun * 1e6);
    std::printf("posix_spawn+waitpid loop: context switches per run %.2f voluntary, %.2f involuntary\n",
                base.voluntaryPerRun, base.involuntaryPerRun);
    std::printf("ratio: runs/s %.3f of the loop, processor time per run %.2f x the loop's\n",
                base.runsPerSecond > 0 ? agentRate / base.runsPerSecond : 0,
                base.cpuPerRun > 0 ? agentCpu / base.cpuPerRun : 0);
    const double baseTotal = base.cpuPerRun + base.childCpuPerRun;
    std::printf("ratio: processor time per run with the children's %.2f x the loop's\n",
                baseTotal > 0 ? (agentCpu + childCpu) / baseTotal : 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
