#include "xm/exec/xmexpubt.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/core/path.h"
#include "common/core/text.h"
#include "common/rest/mask.h"
#include "common/sysutil/hostname.h"
#include "xm/exec/xmexbuft.h"
#include "xm/exec/xmexec.h"
#include "xm/exec/xmexpub.h"
#include "xm/exec/xmpubinfo.h"
#include "xm/exec/xmtaskpub.h"
#include "xm/exec/xmwait.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtextform.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmproc_linux.h"
#include "xm/os/xmthreads.h"
#include "xm/os/xmutil.h"

namespace xm {

namespace {

core::Time now() { return agentClock().Now(); }

bool runnable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::int64_t lines(const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; }

// The end of a run that failed before or at the collector's start: the
// status without the error exit (the task waits to be enabled again).
void failStart(RunContext& c, std::string_view status) {
  {
    auto lk = c.task.lockRun();
    ++c.task.ErrorCount;
  }
  setTaskStatus(c.task, status);
  sendCompletion(c, bkmsg{std::string(status), c.position});
}

// The in-process publish of the output: the worker's answer, or, for a
// task without a live worker (it came to a shared run type after the
// cycle's start), a publish on the run's own thread.
TPubComplete publishOutput(std::string& payload, TaskInfo& t) {
  if (auto answer = publishShared(t, payload)) return *answer;
  const auto start = std::chrono::steady_clock::now();
  TPubComplete a;
  a.volPub = static_cast<std::int64_t>(payload.size());
  a.errorCnt = taskPublishEvents(t, payload);
  a.pubTime = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  return a;
}

}  // namespace

void execTaskIP(RunContext& c) {
  TaskInfo& t = c.task;
  const std::int64_t tid = c.runNumber;
  const std::string name = t.TaskName;

  waitForExec(t, tid);
  if (cycleEnded(c)) return;
  waitStartSpacing(t, tid);
  if (cycleEnded(c)) return;
  TaskInfoEx a = taskAttributes(t);

  {
    auto lk = t.lockRun();
    t.lastCmdOut.clear();
    t.lastCmdErr.clear();
    t.taskStartTime = toInstant(now());
  }
  std::string host = sysutil::Hostname();
  {
    auto lk = t.lockRun();
    t.hostName = host;
  }
  lgi(7, "taskStarting", "tid", tid, "name", name);

  std::string dir = u.path;
  if (dir.empty()) {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size()) != nullptr) {
      dir = cwd.data();
    } else {
      int e = errno;
      {
        auto lk = t.lockRun();
        ++t.ErrorCount;
      }
      lgw("taskGetCwdFailed", "tid", tid, "name", name, "error", core::OSError("getwd", "", e).text());
      dir = "###error###";
    }
  }
  lgd("taskUsingExecutablePath", "tid", tid, "name", name, "path", dir);
  bool pubWanted = a.Publisher != "none";
  const std::string pgm1 = core::Join(dir, a.CollectorPgm);
  const std::string arg1 = rest::MaskURIPasswords(a.CollectorParm);
  lgd("taskCurrentSystemPgm", "tid", tid, "name", name, "curOs", std::string(CurOS), "pgm1", pgm1, "arg1", arg1);

  if (!runnable(pgm1)) {
    lge("taskCollectorProgramNotFound", "tid", tid, "name", name, "pgm1", pgm1);
    return failStart(c, kLocateFail);
  }
  lgd("taskCollectorProgramLocated", "tid", tid, "name", name, "pgm1", pgm1, "path1", pgm1);

  core::ProcessOptions cmd;
  cmd.program = pgm1;
  cmd.args.push_back(pgm1);
  for (auto& w : core::Fields(a.CollectorParm, " \t\n\r\f\v")) cmd.args.push_back(std::move(w));
  cmd.newProcessGroup = true;
  cmd.stdinSpec = core::Stdio::Null();
  cmd.stdoutSpec = core::Stdio::Pipe();
  cmd.stderrSpec = core::Stdio::Pipe();
  WdEnv wd = setWdEnv(t, tid, cmd);
  if (wd.refused) {
    lge("taskWorkingDirRefused", "tid", tid, "name", name, "error", wd.error.text());
    return failStart(c, kStartFail);
  }
  if (wd.error) lgw("taskWorkingDirFailure", "tid", tid, "name", name, "error", wd.error.text());

  if (statusCheckpoint(c)) return;  // C1
  {
    auto lk = t.lockRun();
    t.lastCommandStartTime = toInstant(now());
  }
  setTaskStatus(t, kActive);
  auto proc = TaskProcess::Start(cmd);
  if (!proc) {
    lge("taskCollectorProgramStartFailure", "tid", tid, "name", name, "pgm1", pgm1, "error", proc.error().text());
    return failStart(c, kStartFail);
  }
  std::shared_ptr<TaskProcess> p = *proc;
  {
    auto lk = t.lockRun();
    t.collectorPid = p->pid();
    t.collectorPgid = p->pgid();
  }
  if (statusCheckpoint(c)) return;  // C2: the process ends with its owner

  const core::Duration maxRun = a.MaxRunTime.Duration();
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TimeLimit> limit;
  if (maxRun > core::Duration::zero()) {
    TimeLimit::Hooks hooks;
    hooks.fired = [&t, timedOut] {
      timedOut->store(true);
      auto lk = t.lockRun();
      ++t.TimeOuts;
      ++t.TotalTimeOuts;
    };
    hooks.failed = [tid, name, pgm1](int sig, const core::Error& e) {
      lge(sig == SIGTERM ? "commandTimeOutSigTermFailure" : "commandTimeOutKillFailure", "tid", tid, "name", name,
          "pgm1", pgm1, "error", e.text());
    };
    limit = std::make_unique<TimeLimit>(p, maxRun, p->pgid() > 0, std::move(hooks));
  }
  lgd("taskWaitingForCollector", "tid", tid, "name", name, "pgm1", pgm1, "arg1", arg1);
  WaitOptions wo;
  wo.outLimit = kRunOutputLimit;
  wo.errLimit = kRunOutputLimit;
  wo.cancelFd = runThreads().stopFd();
  auto end = p->Wait(wo);
  if (limit) limit->Disarm();
  if (!end) {
    lgd("cmdProcessWaitError", "tid", tid, "name", name, "error", end.error().text());
    setErrorAction(t, "cancel");
    sendCompletion(c, errorExit(t, kTaskFail, c.position, c.m));
    return;
  }
  if (end->cancelled) return;  // the scheduling cycle ended

  const double sys = end->status.systemSeconds(), usr = end->status.userSeconds();
  std::int64_t n = static_cast<std::int64_t>(end->out.bytes);
  if (n == 0) {
    if (pubWanted) lgw("taskProducedNoOutput", "tid", tid, "name", name);
    else lgi(9, "taskProducedNoOutput", "tid", tid, "name", name);
    pubWanted = false;
  } else {
    lgd("taskProducedSize", "tid", tid, "name", name, "size", n);
  }
  const std::string endText = end->status.String();
  {
    auto lk = t.lockRun();
    if (n > 0) t.lastCmdOut = end->out.data;
    if (errorsFromStatus(endText) != 0) ++t.ErrorCount;
    t.taskEndStatus = endText;
  }
  // A payload cut at the run's output limit is neither published nor
  // spooled: a partial event would be a wrong one.
  if (pubWanted && end->out.truncated()) {
    lge("taskOutputLimitExceeded", "tid", tid, "name", name, "size", n, "limit",
        static_cast<std::int64_t>(kRunOutputLimit));
    auto lk = t.lockRun();
    ++t.ErrorCount;
    pubWanted = false;
  }

  if (pubWanted && !timedOut->load()) {
    {
      auto lk = t.lockRun();
      t.publisherPid = ::getpid();
    }
    // The worker reads the output in place and leaves it whole.
    const TPubComplete answer = publishOutput(end->out.data, t);
    if (answer.errorCnt != 0) {
      std::int64_t errors;
      {
        auto lk = t.lockRun();
        ++t.StdErrCount;
        errors = t.ErrorCount;
      }
      if (errors < 10) lge("taskInternalPublisherStartFailure", "tid", tid, "name", name);
      // The whole output, the values published before the failure
      // included: the sweeper republishes it as one.
      (void)spoolPayload(t, end->out.data);
      {
        auto lk = t.lockRun();
        // The spool consumed what it wrote; lastCmdOut then shows that.
        if (end->out.data.empty()) t.lastCmdOut.clear();
        // The collector has ended: no later kill may find its pid.
        t.lastCollectorPid = t.collectorPid;
        t.collectorPid = t.collectorPgid = 0;
      }
      setTaskStatus(t, kStartFail);
      sendCompletion(c, bkmsg{std::string(kStartFail), c.position});
      return;
    }
    {
      auto lk = t.lockRun();
      t.PubTime = answer.pubTime;
    }
    n = answer.volPub;
    if (statusCheckpoint(c)) return;  // C3'
  }
  end->out = Captured{};  // the payload is no longer needed

  std::int64_t errorCount;
  {
    auto lk = t.lockRun();
    t.lastPublishEndTime = toInstant(now());
    t.SystemTime = sys;
    t.UserTime = usr;
    ++t.Execs;
    ++t.TotalExecs;
    t.TotalSysTime += sys;
    t.TotalUserTime += usr;
    t.AvgSysTime = t.TotalSysTime / static_cast<double>(t.TotalExecs);
    t.AvgUserTime = t.TotalUserTime / static_cast<double>(t.TotalExecs);
    t.MaxSysTime = std::max(t.MaxSysTime, sys);
    t.MaxUserTime = std::max(t.MaxUserTime, usr);
    // The first run after a reset sets the minimum.
    t.MinSysTime = t.TotalExecs == 1 ? sys : std::min(t.MinSysTime, sys);
    t.MinUserTime = t.TotalExecs == 1 ? usr : std::min(t.MinUserTime, usr);
    t.MsgVolume = n;
    t.TotalVolume += n;
    t.AvgVolume = static_cast<double>(t.TotalVolume) / static_cast<double>(t.TotalExecs);
    // The collector has ended: no later kill may find its pid.
    t.lastCollectorPid = t.collectorPid;
    t.lastPublisherPid = t.publisherPid;
    t.collectorPid = t.publisherPid = t.collectorPgid = 0;
    errorCount = t.ErrorCount;
  }

  if (timedOut->load()) {
    setTaskStatus(t, kTimedOut);
    const std::string& action = a.TimeOutAction;
    if (action == "cancel") setTaskStatus(t, kDisabled);
    else if (action == "quiesce") setTaskStatus(t, kQuiesced);
    else if (action == "restart") setTaskStatus(t, kStopped);
    lge("taskTimedOutAfterStatus", "tid", tid, "name", name, "timeOut", core::FormatDuration(maxRun), "taskStatus",
        getTaskStatus(t));
    sendCompletion(c, bkmsg{std::string(kTimedOut), c.position});
    return;
  }

  lgd("taskCollectorSampleComplete", "tid", tid, "name", name, "pgm1", pgm1, "arg1", arg1);
  lgi(8, "taskProduced", "tid", tid, "name", name, "pgm1", pgm1, "msgVolume", n);
  lgi(8, "taskUsed", "tid", tid, "name", name, "systemTime", sys, "userTime", usr);
  lgi(6, "taskEndSampleStatus", "tid", tid, "name", name, "taskEndStatus", endText);

  if (end->err.bytes > 0) {
    {
      auto lk = t.lockRun();
      t.lastCmdErr = end->err.data;
      t.StdErrCount += lines(end->err.data);
    }
    if (errorCount < 10)
      lgi(1, "taskCollectorProgramError", "tid", tid, "name", name, "pgm1", pgm1, "errors", "\n" + end->err.data);
  }
  if (statusCheckpoint(c)) return;  // C4

  {
    auto lk = t.lockRun();
    t.taskStopTime = toInstant(now());
  }
  lgi(8, "taskEnded", "tid", tid, "name", name);
  waitForNextExec(t, tid);
  if (cycleEnded(c)) return;
  if (statusCheckpoint(c)) return;  // C5

  setTaskStatus(t, kStopped);
  sendCompletion(c, bkmsg{"Completed", c.position});
}

}  // namespace xm
