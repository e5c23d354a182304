#include "xm/exec/xmexbuft.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/core/path.h"
#include "common/core/text.h"
#include "common/rest/mask.h"
#include "common/sysutil/hostname.h"
#include "xm/exec/xmexec.h"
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

// A program the run can start: a regular file with an execute bit for this
// user. Directories and plain files are refused before any start.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::int64_t lineCount(const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; }

core::Time now() { return agentClock().Now(); }

}  // namespace

void execTaskNP(RunContext& c) {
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
    t.lastPubOut.clear();
    t.lastPubErr.clear();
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
      dir = "@@@error@@@";
    }
  }
  lgd("taskUsingExecutablePath", "tid", tid, "name", name, "path", dir);
  const std::string pgm1 = core::Join(dir, a.CollectorPgm);
  const std::string arg1 = rest::MaskURIPasswords(a.CollectorParm);
  lgd("taskCurrentSystemPgms", "tid", tid, "name", name, "curOs", std::string(CurOS), "pgm1", pgm1, "arg1", arg1,
      "pgm2", "", "arg2", "");

  if (!executableFile(pgm1)) {
    lge("taskCollectorProgramNotFound", "tid", tid, "name", name, "pgm1", pgm1);
    sendCompletion(c, errorExit(t, kLocateFail, c.position, c.m));
    return;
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
    sendCompletion(c, errorExit(t, kStartFail, c.position, c.m));
    return;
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
    sendCompletion(c, errorExit(t, kStartFail, c.position, c.m));
    return;
  }
  std::shared_ptr<TaskProcess> p = *proc;
  {
    auto lk = t.lockRun();
    t.collectorPid = p->pid();
    t.collectorPgid = p->pgid();
  }
  if (statusCheckpoint(c)) return;  // C2: the process ends with its owner

  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<TimeLimit> limit;
  if (a.MaxRunTime.Duration() > core::Duration::zero()) {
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
    limit = std::make_unique<TimeLimit>(p, a.MaxRunTime.Duration(), p->pgid() > 0, std::move(hooks));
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

  const std::string endText = end->status.String();
  const auto n = static_cast<std::int64_t>(end->out.bytes);
  std::int64_t errorCount;
  double sys = end->status.systemSeconds(), usr = end->status.userSeconds();
  {
    auto lk = t.lockRun();
    t.SystemTime = sys;
    t.UserTime = usr;
    if (n > 0) t.lastCmdOut = end->out.data;
    if (errorsFromStatus(endText) != 0) ++t.ErrorCount;
    t.taskEndStatus = endText;
    t.lastPublishEndTime = toInstant(now());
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
    t.lastCollectorPid = t.collectorPid;
    t.lastPublisherPid = t.publisherPid;
    t.collectorPid = t.publisherPid = t.collectorPgid = 0;
    errorCount = t.ErrorCount;
  }
  if (n == 0) lgi(9, "taskProducedNoOutput", "tid", tid, "name", name);
  else lgd("taskProducedSize", "tid", tid, "name", name, "size", n);
  lgd("taskCollectorAndPublisherSampleComplete", "tid", tid, "name", name, "pgm1", pgm1, "arg1", arg1, "pgm2", "",
      "arg2", "");
  lgi(8, "taskProduced", "tid", tid, "name", name, "pgm1", pgm1, "msgVolume", n);
  lgi(8, "taskUsed", "tid", tid, "name", name, "systemTime", sys, "userTime", usr);
  lgi(6, "taskEndSampleStatus", "tid", tid, "name", name, "taskEndStatus", endText);
  if (end->err.bytes > 0) {
    {
      auto lk = t.lockRun();
      t.lastCmdErr = end->err.data;
      t.StdErrCount += lineCount(end->err.data);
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

  if (timedOut->load()) {
    setTaskStatus(t, kTimedOut);
    const std::string& action = a.TimeOutAction;
    if (action == "cancel") setTaskStatus(t, kDisabled);
    else if (action == "quiesce") setTaskStatus(t, kQuiesced);
    else if (action == "restart") setTaskStatus(t, a.TaskRunType == "request" ? kHeld : kStopped);
    lge("taskTimedOutAfterStatus", "tid", tid, "name", name, "timeOut", core::FormatDuration(a.MaxRunTime.Duration()),
        "taskStatus", getTaskStatus(t));
    sendCompletion(c, bkmsg{std::string(kTimedOut), c.position});
    return;
  }
  if (statusCheckpoint(c)) return;  // C5

  const std::string& rt = a.TaskRunType;
  setTaskStatus(t, rt == "once" ? kRanOnce : rt == "request" ? kHeld : kStopped);
  sendCompletion(c, bkmsg{"Completed", c.position});
}

}  // namespace xm
