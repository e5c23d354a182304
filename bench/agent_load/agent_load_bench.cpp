// The scheduler under a steady load against paced spawn loops. A list of
// periodic tasks whose command is /bin/true, each due every second, runs in
// this process for a while; every second the process's threads, resident
// memory, completed runs and own processor time are sampled. Then four
// reference loops run as long each on the same processors, as many runs
// due every second as there are tasks, one run at a time: one that starts
// /bin/true with posix_spawn and reaps it with waitpid, and one that also
// does what any runner that keeps a child's output must (two output pipes,
// the child in a process group of its own with the pipes as its stdout and
// stderr, a poll until both hang up, a look at the program and the working
// directory before each start); each with the second's runs due in a burst
// at its start, and with each run due at its own instant. The processor
// time per run is given without the children's and with it.
//
//   agent_load_bench [--tasks=1000] [--seconds=20] [--cpus=0,1] [--loop=no]
//
// --loop=no leaves the reference loops out, for profiles of the agent alone.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// One start and reaping of /bin/true with its stdout and stderr piped and
// read to their end; false when it could not start.
bool capturedRun(char* prog, char** argv, const char* dir) {
  struct stat st {};
  if (::stat(prog, &st) != 0 || ::stat(dir, &st) != 0) return false;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  ::posix_spawn_file_actions_init(&fa);
  ::posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  ::posix_spawnattr_init(&at);
  ::posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&at, 0);
  pid_t pid = 0;
  const bool started = ::posix_spawn(&pid, prog, &fa, &at, argv, environ) == 0;
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&at);
  ::close(out[1]);
  ::close(err[1]);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  for (int open = 2; started && open > 0;) {
    if (::poll(fds, 2, -1) < 0) break;
    for (pollfd& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      char buf[4096];
      if (::read(f.fd, buf, sizeof buf) <= 0) {
        ::close(f.fd);
        f.fd = -1;
        --open;
      }
    }
  }
  for (pollfd& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int status = 0;
  return started && ::waitpid(pid, &status, 0) == pid;
}

// How a reference loop's runs fall due: all of a second's at its start, run
// one after another (a burst, the least a loop can spend between runs), or
// each at its own instant, `perSecond` evenly spread over every second, as
// a list of tasks due every second falls due when each keeps its own phase.
enum class Pace { kBurst, kSpread };

// /bin/true started and reaped as the schedule asks, `perSecond` runs due
// every second, for `seconds` seconds; with `captured`, as capturedRun does.
Loop spawnLoop(int perSecond, int seconds, Pace pace, bool captured) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  std::int64_t runs = 0;
  const double c0 = cpuSeconds();
  const double k0 = cpuSeconds(RUSAGE_CHILDREN);
  const Switches s0 = switches();
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  for (auto now = start; now < end; now = Clock::now()) {
    if (pace == Pace::kSpread) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   static_cast<double>(runs) / static_cast<double>(perSecond)));
      if (due > now) {
        std::this_thread::sleep_until(due);
        continue;
      }
    } else {
      const auto second = std::chrono::duration_cast<std::chrono::seconds>(now - start).count();
      if (runs >= static_cast<std::int64_t>(perSecond) * (second + 1)) {
        std::this_thread::sleep_until(start + std::chrono::seconds(second + 1));
        continue;
      }
    }
    if (captured) {
      if (!capturedRun(prog, argv, "/tmp")) continue;
    } else {
      pid_t pid = 0;
      if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) continue;
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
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
    const struct {
      const char* name;
      Pace pace;
      bool captured;
    } refs[] = {{"posix_spawn+waitpid loop", Pace::kBurst, false},
                {"posix_spawn+waitpid loop, each run at its own time", Pace::kSpread, false},
                {"capturing loop", Pace::kBurst, true},
                {"capturing loop, each run at its own time", Pace::kSpread, true}};
    for (const auto& ref : refs) {
      const Loop base = spawnLoop(args.tasks, args.seconds, ref.pace, ref.captured);
      const double total = base.cpuPerRun + base.childCpuPerRun;
      std::printf("%s: %.1f runs/s, %.1f us processor time per run, %.1f us with its children's\n", ref.name,
                  base.runsPerSecond, base.cpuPerRun * 1e6, total * 1e6);
      std::printf("%s: context switches per run %.2f voluntary, %.2f involuntary\n", ref.name, base.voluntaryPerRun,
                  base.involuntaryPerRun);
      std::printf("ratio to the %s: runs/s %.3f, processor time per run %.2f x, with the children's %.2f x\n",
                  ref.name, base.runsPerSecond > 0 ? agentRate / base.runsPerSecond : 0,
                  base.cpuPerRun > 0 ? agentCpu / base.cpuPerRun : 0, total > 0 ? (agentCpu + childCpu) / total : 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
