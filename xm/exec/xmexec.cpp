#include "xm/exec/xmexec.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "common/core/channel.h"
#include "common/core/env.h"
#include "common/core/path.h"
#include "common/core/text.h"
#include "common/rest/mask.h"
#include "xm/exec/xmexbuft.h"
#include "xm/exec/xmexint.h"
#include "xm/exec/xmexpipt.h"
#include "xm/exec/xmexpub.h"
#include "xm/exec/xmexpubt.h"
#include "xm/exec/xmrunctx.h"
#include "xm/exec/xmrunworker.h"
#include "xm/exec/xmsig_linux.h"
#include "xm/exec/xmwait.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtasktext.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmthreads.h"
#include "xm/os/xmutil.h"

extern char** environ;

namespace xm {

namespace {

std::mutex consoleMu;
ConsoleControl console;  // guarded by consoleMu

// Makes `dir` and its missing parents with `mode`; an existing element
// counts as made.
core::Result<void> makeDirs(const std::string& dir, mode_t mode) {
  std::string path;
  for (const auto& part : core::Fields(dir, "/")) {
    path += "/" + part;
    if (::mkdir(path.c_str(), mode) == 0) continue;
    int e = errno;
    struct stat st {};
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return core::OSError("mkdir", path, e == EEXIST ? ENOTDIR : e);
  }
  return core::Ok();
}

// Every element of `dir` below `base` must be a directory of this user, not
// a link: another user of the shared temporary directory cannot hand the
// task a directory of theirs. `last` gets what the last element is.
core::Result<void> checkOwnDirs(const std::string& base, const std::string& dir, struct stat& last) {
  const uid_t me = ::geteuid();
  // Each element is looked at through the prefix of `dir` that ends with
  // it, one copy of `dir` cut short in turn.
  std::string path = dir;
  for (std::size_t at = base.size(); at < dir.size();) {
    std::size_t end = dir.find('/', at + 1);
    if (end == std::string::npos) end = dir.size();
    if (end > at + 1) {
      path.resize(end);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) return core::OSError("lstat", path, errno);
      if (!S_ISDIR(st.st_mode) || st.st_uid != me)
        return core::Error::New("working directory " + path + " is not a directory of user " + core::UserName(me));
      last = st;
      path.assign(dir);
    }
    at = end;
  }
  return core::Ok();
}

// The part of a run environment that stays from run to run: the agent's
// environment, LOG_LEVEL, the task's pairs, TASK_NAME and TASK_DESCRIPTION,
// deduplicated, without the names every run sets after them, which follow
// as the last two entries.
void makeRunEnv(TaskRunEnv& r, const TaskInfoEx& a, std::optional<std::string> level, std::uint64_t generation) {
  r.generation = generation;
  r.logLevel = std::move(level);
  r.environment = a.Environment;
  r.name = a.TaskName;
  r.description = a.Description;
  r.pairs.clear();
  if (!a.Environment.empty()) {
    if (auto pairs = parseEnvStr(a.Environment)) {
      for (const auto& [name, value] : *pairs)
        if (!name.empty()) r.pairs.emplace_back(name, value);
    }
  }
  std::vector<std::string> env = core::Environment();
  if (r.logLevel) core::SetEnvironmentEntry(env, "LOG_LEVEL", *r.logLevel);
  for (const auto& [name, value] : r.pairs) env.push_back(name + "=" + value);
  env.push_back("TASK_NAME=" + a.TaskName);
  env.push_back("TASK_DESCRIPTION=" + a.Description);
  r.entries = core::DedupEnvironment(env);
  std::erase_if(r.entries, [](const std::string& e) {
    return e.starts_with("TASK_NUMBER=") || e.starts_with("TASK_WORKINGDIR=");
  });
  r.entries.emplace_back();
  r.entries.emplace_back();
  r.made = true;
}

// The task's working directory as its attributes, the options and the
// temporary directory give it, settled again only when one of them changed.
void settleTaskDir(TaskRunEnv& r, const TaskInfoEx& a, std::uint64_t generation) {
  if (r.dirMade && r.dirGeneration == generation && r.dirAsked == a.WorkingDir && r.dirName == a.TaskName &&
      r.dirSpool == u.spoolpath && r.dirAgent == u.name)
    return;
  r.dirGeneration = generation;
  r.dirAsked = a.WorkingDir;
  r.dirName = a.TaskName;
  r.dirSpool = u.spoolpath;
  r.dirAgent = u.name;
  r.tmp = core::Clean(tempDir());
  r.dir = a.WorkingDir.empty() ? defaultTaskDir(a.TaskName) : core::Clean(a.WorkingDir);
  const std::string& tmp = r.tmp;
  r.underTmp = r.dir.size() > tmp.size() && r.dir.compare(0, tmp.size(), tmp) == 0 && r.dir[tmp.size()] == '/';
  r.dirMade = true;
}

// `entry` set to prefix + value, in the room it has.
void setEntry(std::string& entry, std::string_view prefix, std::string_view value) {
  entry.assign(prefix);
  entry.append(value);
}

// Which executor runs the task.
RunExecutor executorFor(const TaskInfoEx& a) {
  if (a.CollectorType == "int") return &execIntTask;
  if (isSharedRunType(a.TaskRunType)) return &execTaskIP;
  if (a.TaskRunType == "periodic_pipe") return &execTask;
  return &execTaskNP;
}

// What the loop needs of a task it starts.
struct Claim {
  std::int64_t runNumber = 0;
  RunExecutor run = nullptr;
  std::string name;
};

// A "Stopped" task set "Initiated" with the next run number, in one take of
// xmTiMutex; none when the task is not "Stopped".
std::optional<Claim> claimStopped(Txmanager& m, TaskInfo& t) {
  std::optional<Claim> c;
  std::unique_lock<TaskLock> lk(xmTiMutex);
  if (t.TaskStatus == kStopped) {
    // The wake-up queue is made once per record, before its first worker.
    if (!t.canSleepChan.valid()) t.canSleepChan = core::WakeChan::Make();
    t.TaskStatus = std::string(kInitiated);
    c = Claim{m.NextTaskNumber++, executorFor(t), t.TaskName};
    t.taskNum = c->runNumber;
  }
  unlockAndYield(lk);
  return c;
}

// The run workers of a scheduling cycle, by position in the task list: each
// made at its task's first start and kept for the cycle, so that a task's
// next cycle runs on the thread its last one ran on.
using Workers = std::vector<std::unique_ptr<RunWorker>>;

// The runs the workers start themselves, as the loop's time-out sees them:
// the steady clock's time of the last one.
struct WorkerStarts {
  std::atomic<std::int64_t> last{std::numeric_limits<std::int64_t>::min()};

  void note() {
    last.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  std::chrono::steady_clock::time_point lastAt() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(last.load(std::memory_order_relaxed)));
  }
};

// The claim a run worker makes of its task's next cycle: what the loop does
// with the record it would take and with the task it would start next, in
// the same order and with the same records, done on the worker's thread.
RunWorker::Again workerClaim(Txmanager& m, WorkerStarts& starts) {
  return [&m, &starts](TaskInfo& t, const bkmsg& record) -> std::optional<RunWorker::Cycle> {
    // While debugging, the loop's passes log every task's status: the task
    // goes back through them.
    if (Debug.load(std::memory_order_relaxed)) return std::nullopt;
    std::optional<Claim> claim = claimStopped(m, t);
    if (!claim) return std::nullopt;
    starts.note();
    ++m.completedTaskInstances;
    lgd("taskEndedWithCode", "tid", record.tsk, "code", record.ccstr);
    lgi(8, "taskSelected", "tid", claim->runNumber, "name", claim->name, "status",
        infoShown(8) ? getTaskStatus(t) : std::string());
    return RunWorker::Cycle{claim->runNumber, claim->run, std::move(claim->name)};
  };
}

void startWorker(Txmanager& m, Workers& workers, TaskInfo& t, Claim& claim, std::size_t position,
                 const RunWorker::Again& again) {
  if (workers.size() <= position) workers.resize(position + 1);
  std::unique_ptr<RunWorker>& w = workers[position];
  if (!w) {
    w = std::make_unique<RunWorker>(m, t, static_cast<std::int64_t>(position), m.bkChan, runThreads(),
                                    std::chrono::seconds(10), again);
  }
  w->Dispatch({claim.runNumber, claim.run, std::move(claim.name)});
}

// Pauses of the loop that -Xnowait removes. Plain sleeps: the cycle's stop
// is requested by then and would cut a controlled sleep short.
void loopPause(core::Duration d) {
  if (!u.Xnowait) plainSleep(d);
}

// The end of the cycle: its stop is requested before any task is killed, so
// no worker woken by the kills starts a run.
void shutdownTasks(Txmanager& m) {
  runThreads().RequestStop();
  killTasks(m);
}

TaskInfo* findTask(Txmanager& m, const std::string& name) {
  std::shared_lock<TaskLock> lk(xmTiMutex);
  auto it = m.xmTaskNames.find(name);
  return it == m.xmTaskNames.end() ? nullptr : it->second;
}

// One scheduler command; the time-out counter as it is afterwards.
std::int64_t handleCommand(Txmanager& m, const std::string& text, std::int64_t timeouts) {
  lgi(8, "processingCommand", "command", text);
  auto words = core::Fields(text, " \t\n\r\f\v");
  const std::string first = words.empty() ? "" : words[0];
  auto onTask = [&](void (*op)(TaskInfo&)) {
    if (words.size() < 2) return;
    if (TaskInfo* t = findTask(m, words[1])) op(*t);
    else lgw("schedulerTaskNotFound", "command", text, "error", "Task name " + words[1] + " not found.");
  };
  if (first == "kill") return onTask(&killTask), 0;
  if (first == "enable") return onTask(&enableTask), 0;
  if (first == "disable") return onTask(&disableTask), 0;
  if (first == "quiesce") return onTask(&quiesceTask), -99999999;
  if (first == "quiesceall") {
    for (std::size_t i = 0; i < m.Tasks.size(); ++i) quiesceTask(m.Tasks[i]);
    return -99999999;
  }
  if (first == "restart") {
    lgi(3, "restartRequested");
    shutdownTasks(m);
    plainSleep(std::chrono::seconds(3));
    m.restart = true;
    m.shutDown = true;
    return timeouts;
  }
  if (first == "shutdown") {
    lgi(3, "shutdownRequested");
    shutdownTasks(m);
    if (words.size() > 1 && words[1] == "force") {
      lgi(3, "shutdownForcedTermination");
      std::cerr.flush();
      std::_Exit(3);
    }
    plainSleep(std::chrono::seconds(3));
    m.shutDown = true;
    return timeouts;
  }
  lge("invalidSchedulerCommand", "command", text);
  return timeouts;
}

void handleSignal(Txmanager& m, int sig) {
  lgd("interruptEventSignal", "signal", signalName(sig));
  if (sig == SIGUSR1) {
    if (!u.uionrequest) return;
    ConsoleControl cc;
    {
      std::lock_guard<std::mutex> lk(consoleMu);
      cc = console;
    }
    if (!cc.start || !cc.stop) return;
    if (m.httpStarted) {
      auto r = cc.stop(m);
      if (r) lgi(3, "httpServerStopped");
      else lgi(3, "httpServerFailedToStop", "error", r.error().text());
    } else {
      auto r = cc.start(m, u.port);
      if (r) lgi(3, "httpServerStartedOnPort", "port", u.port);
      else lgi(3, "httpServerFailedToStart", "error", r.error().text());
    }
    return;
  }
  // SIGINT and SIGTERM end the agent the same orderly way.
  lgi(3, "shutdownRequested");
  shutdownTasks(m);
  loopPause(std::chrono::seconds(1));
  m.shutDown = true;
}

// The passes, until a shutdown or the time-out limit ends them. `starts`
// outlives the workers, whose claims note their starts there until they
// are joined.
void passes(Txmanager& m, const core::Chan<int>& sigs, const CompletionHook& afterCompletion, Workers& workers,
            WorkerStarts& starts) {
  std::int64_t timeouts = 0;
  // Workers start their tasks' next cycles themselves unless each record
  // must reach the loop: for the hook, or to count towards -Xmaxtasks.
  const RunWorker::Again again =
      afterCompletion || u.Xmaxtasks > 0 ? RunWorker::Again() : workerClaim(m, starts);
  // The wait for the next event: a period from the last, a worker's start
  // counting as one.
  const auto period = std::chrono::seconds(std::max<std::int64_t>(u.period, 1));
  const core::Chan<std::string> commands = m.xmCommand;
  const core::Chan<bkmsg> done = m.bkChan;
  // The positions whose worker's record has not been taken yet: such a task
  // is not started again, however soon its worker set it "Stopped", so each
  // task has at most one worker.
  std::vector<char> busy;
  std::chrono::steady_clock::time_point statsRead{};
  do {
    std::int64_t started = 0;
    const std::size_t count = m.Tasks.size();
    if (busy.size() < count) busy.resize(count, 0);
    const bool debug = Debug.load(std::memory_order_relaxed);
    for (std::size_t j = 0; j < count; ++j) {
      // A task whose worker's record is still due is not started: nothing
      // of it needs reading unless the selection is logged.
      if (busy[j] != 0 && !debug) continue;
      TaskInfo& t = m.Tasks[j];
      const auto pos = static_cast<std::int64_t>(j);
      if (debug) {
        std::string status = getTaskStatus(t);
        TaskInfoEx a = taskAttributes(t);
        lgd("taskSelectionStatus", "tid", getTaskNumber(t), "name", a.TaskName, "iid", pos, "status", status,
            "trtyp", a.TaskRunType);
        if (busy[j] != 0) continue;
      }
      // The status is read, and a "Stopped" one changed, in one take.
      std::optional<Claim> claim = claimStopped(m, t);
      if (!claim) continue;
      busy[j] = 1;
      // The status is read for the record only when the record is written.
      lgi(8, "taskSelected", "tid", claim->runNumber, "name", claim->name, "status",
          infoShown(8) ? getTaskStatus(t) : std::string());
      startWorker(m, workers, t, *claim, j, again);
      ++started;
    }
    if (started == 0) lgi(8, "noTasksReady", "started", started);

    std::optional<int> sig;
    std::optional<std::string> command;
    std::optional<bkmsg> record;
    auto waitFrom = std::chrono::steady_clock::now();
    auto r = core::SelectFor(period, core::OnRecv(sigs, &sig), core::OnRecv(commands, &command),
                             core::OnRecv(done, &record));
    // Runs started by the workers are scheduling too: the time-out counts
    // a period from the last of them.
    while (r.timed_out()) {
      const auto lastStart = starts.lastAt();
      const auto now = std::chrono::steady_clock::now();
      if (lastStart < waitFrom || lastStart + period <= now) break;
      timeouts = 0;
      waitFrom = now;
      r = core::SelectFor(lastStart + period - now, core::OnRecv(sigs, &sig), core::OnRecv(commands, &command),
                          core::OnRecv(done, &record));
    }
    if (r.timed_out()) {
      lgw("schedulerTimeout", "timeouts", timeouts);
      if (timeouts > 10) {
        lge("schedulerTerminating", "timeouts", timeouts);
        return;
      }
      ++timeouts;
    } else if (sig) {
      handleSignal(m, *sig);
    } else if (command) {
      timeouts = handleCommand(m, *command, timeouts);
    } else if (record) {
      auto take = [&](const bkmsg& r) {
        if (r.tsk >= 0 && static_cast<std::size_t>(r.tsk) < busy.size()) busy[r.tsk] = 0;
        if (afterCompletion) afterCompletion(r);
        std::int64_t completed = ++m.completedTaskInstances;
        lgd("taskEndedWithCode", "tid", r.tsk, "code", r.ccstr);
        if (u.Xmaxtasks > 0 && completed >= u.Xmaxtasks) {
          lgi(3, "maxTaskInstancesShutdown", "tasks", completed);
          shutdownTasks(m);
          loopPause(std::chrono::seconds(3));
          m.shutDown = true;
        }
      };
      take(*record);
      // The records already waiting are taken too, so many runs ending
      // together cost one pass over the list, not one each.
      for (bkmsg more; !m.shutDown && done.TryRecv(more) == core::ChanStatus::kOk;) take(more);
      timeouts = 0;
    }
    // The memory figures are read at most once a second: with many runs
    // ending each second, reading the allocator's statistics each time
    // would cost more than the runs.
    const auto now = std::chrono::steady_clock::now();
    if (now - statsRead >= std::chrono::seconds(1)) {
      statsRead = now;
      m.getRuntimeStats();
      auto stats = m.runtimeStats();
      lgd("memoryAllocated", "memAlloc", stats.usage.Alloc);
      if (static_cast<std::int64_t>(stats.usage.Alloc) > u.Xfreememorythreshold) ::malloc_trim(0);
    }
  } while (!m.shutDown);
}

// The end of a cycle: run workers still holding a completion record give
// it up, sleeping ones wake, running children are ended, those waiting for
// a cycle stop waiting, and all of them are joined before the caller saves
// the state or starts the next cycle.
void endCycle(Txmanager& m, Workers& workers) {
  m.bkChan.Close();
  runThreads().RequestStop();
  for (auto& w : workers)
    if (w) w->Stop();
  runThreads().JoinAll();
  workers.clear();
  runThreads().Reset();
}

}  // namespace

void setConsoleControl(ConsoleControl control) {
  std::lock_guard<std::mutex> lk(consoleMu);
  console = std::move(control);
}

void useSystemFutexHash() {
  constexpr int kFutexHash = 78;  // PR_FUTEX_HASH
  constexpr int kSetSlots = 1;    // PR_FUTEX_HASH_SET_SLOTS; 0 slots: the system's hash
  (void)::prctl(kFutexHash, kSetSlots, 0, 0, 0);
}

void runTasks(Txmanager& m) { runTasks(m, nullptr); }

void runTasks(Txmanager& m, const CompletionHook& afterCompletion) {
  // The signals are taken over before anything is logged or started, so a
  // SIGTERM that follows the first task's start line ends the agent in
  // order instead of by the default action.
  core::Chan<int> sigs = sigSetUp();
  m.restart = false;
  SharedPublishers publishers(m);
  m.shutDown = false;
  lgd("numberOfTasks", "tasks", m.NumTasks());
  for (std::size_t i = 0; i < m.Tasks.size(); ++i) {
    const TaskInfo& t = m.Tasks[i];
    if (getTaskStatus(t) == kStopped) {
      TaskInfoEx a = taskAttributes(t);
      lgi(1, "execuingTaskType", "name", a.TaskName, "runType", a.TaskRunType);
    }
  }
  WorkerStarts starts;  // before the workers, which use it until endCycle joins them
  Workers workers;
  try {
    passes(m, sigs, afterCompletion, workers, starts);
  } catch (const std::exception& e) {
    lge("schedulerFailure", "error", std::string(e.what()));
    writeStackTrace();
    m.restart = false;
  }
  endCycle(m, workers);
  // The runs that hand work to the workers are joined first.
  publishers.shutDown();
}

std::string defaultTaskDir(std::string_view taskName) {
  std::string base = u.spoolpath.empty() ? tempDir() : u.spoolpath;
  return core::Join(base, u.name, "tasktemp", taskName);
}

WdEnv setWdEnv(TaskInfo& t, std::int64_t tid, core::ProcessOptions& cmd) {
  return setWdEnv(t, tid, taskAttributes(t), cmd);
}

WdEnv setWdEnv(TaskInfo& t, std::int64_t tid, const TaskInfoEx& a, core::ProcessOptions& cmd) {
  WdEnv r;
  // What is made of the environment and the attributes is kept in the task
  // for its next run and made again only once one of them changed: a task
  // runs again and again with the same environment but for its run number
  // and directory. The generation is read first, so a change made while
  // the kept values are made is seen at the next run.
  TaskRunEnv& re = t.runEnv;
  const std::uint64_t generation = core::EnvironmentGeneration();
  settleTaskDir(re, a, generation);
  const std::string* dir = &re.dir;
  // A task's directory exists from its second run on: one look instead of
  // a make per element.
  struct stat st {};
  const bool existed = ::stat(re.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (auto made = existed ? core::Ok() : makeDirs(re.dir, re.underTmp ? 0700 : 0777); !made) {
    r.error = made.error();
    dir = &re.tmp;
  } else if (re.underTmp) {
    // The elements below the temporary directory are looked at again only
    // when the path leads to another directory than the one they were found
    // good for: that one was made by the agent's user, in directories only
    // that user can change, so it is still the user's own.
    const bool same = existed && re.dirChecked && re.checkedDev == st.st_dev && re.checkedIno == st.st_ino &&
                      re.checkedUid == st.st_uid;
    if (!same) {
      re.dirChecked = false;
      if (auto ok = checkOwnDirs(re.tmp, re.dir, st); !ok) {
        r.error = ok.error();
        r.refused = true;
      } else {
        re.dirChecked = true;
        re.checkedDev = st.st_dev;
        re.checkedIno = st.st_ino;
        re.checkedUid = st.st_uid;
      }
    }
  }
  {
    auto lk = t.lockRun();
    t.workingDirUsed = *dir;
  }
  cmd.dir = *dir;

  std::optional<std::string> level = taskLogLevel();
  if (!re.made || re.generation != generation || re.logLevel != level || re.environment != a.Environment ||
      re.name != a.TaskName || re.description != a.Description)
    makeRunEnv(re, a, std::move(level), generation);
  for (const auto& [name, value] : re.pairs) {
    lgdWith("taskEnvironmentPair", [&] {
      return lgdetail::params("tid", tid, "name", a.TaskName, "pair", name + "=" + rest::MaskEnvValue(name, value));
    });
    if (name == "TASK_DEBUG") {
      auto lk = t.lockRun();
      t.taskDebug = value == "true";
    }
  }
  char number[24];
  auto end = std::to_chars(number, number + sizeof number, tid).ptr;
  const std::size_t n = re.entries.size();
  setEntry(re.entries[n - 2], "TASK_NUMBER=", std::string_view(number, static_cast<std::size_t>(end - number)));
  setEntry(re.entries[n - 1], "TASK_WORKINGDIR=", *dir);
  cmd.env.reset();
  cmd.uniqueEnv = &re.entries;
  return r;
}

bkmsg errorExit(TaskInfo& t, std::string_view code, std::int64_t number, Txmanager& m) {
  {
    auto lk = t.lockRun();
    ++t.ErrorCount;
  }
  ++m.allErrorCount;
  TaskInfoEx a = taskAttributes(t);
  if (a.ErrorAction == "cancel") {
    setTaskStatus(t, code);
    return bkmsg{std::string(code), number};
  }
  const std::string& rt = a.TaskRunType;
  std::int64_t tid = getTaskNumber(t);
  if (rt == "periodic" || rt == "periodic_pipe" || rt == "periodic_shared") {
    waitForNextExec(t, tid);
  } else {
    waitForExec(t, tid);
  }
  // Two starts are never closer together than -minexecfreq, so a failing
  // task cannot loop at full speed.
  waitStartSpacing(t, tid);
  // A kill, quiesce or disable during the wait keeps the task out.
  if (!stoppedStatus(t).empty()) return bkmsg{std::string(code), number};
  setTaskStatus(t, rt == "once" ? kRanOnce : rt == "request" ? kHeld : kStopped);
  return bkmsg{std::string(code), number};
}

}  // namespace xm
