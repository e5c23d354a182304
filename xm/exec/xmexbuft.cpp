#include "xm/exec/xmexbuft.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/core/path.h"
#include "common/core/text.h"
#include "common/rest/mask.h"
#include "common/sysutil/hostname.h"
#include "xm/exec/xmexec.h"
#include "xm/exec/xmpubfeed.h"
#include "xm/exec/xmpubinfo.h"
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

// Releases the follow-on request task named by "next_task": waits (polling
// every 5 seconds) until it is "Held", then sets it "Stopped" so the
// scheduler starts it. False when the scheduling cycle ended meanwhile.
bool releaseFollowOn(RunContext& c, std::int64_t tid, const std::string& name) {
  std::string next;
  TaskInfo* f = nullptr;
  {
    std::shared_lock<std::shared_mutex> lk(xmTiMutex);
    next = c.task.getNextTaskName();
    if (next.empty()) return true;
    auto it = c.m.xmTaskNames.find(next);
    if (it != c.m.xmTaskNames.end()) f = it->second;
  }
  if (f == nullptr) {
    lgw("taskCouldNotRequestFollowingTaskName", "tid", tid, "name", name, "nexttask", next);
    return true;
  }
  if (taskAttributes(*f).TaskRunType != "request") {
    lgw("taskCouldNotStarNonRunTypeRequestTaskName", "tid", tid, "name", name, "nexttask", next);
    return true;
  }
  while (getTaskStatus(*f) != kHeld) {
    ctlSleep(std::chrono::seconds(5), c.wake);
    if (cycleEnded(c)) return false;
  }
  setTaskStatus(*f, kStopped);
  return true;
}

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

  const std::string dir = programDir(t, tid, name);
  lgd("taskUsingExecutablePath", "tid", tid, "name", name, "path", dir);
  bool pubWanted = a.Publisher != "none";
  const std::string pgm1 = core::Join(dir, a.CollectorPgm);
  const std::string arg1 = rest::MaskURIPasswords(a.CollectorParm);
  const std::string pgm2 = pubWanted ? core::Join(dir, a.PublishPgm) : "";
  const std::string arg2 = pubWanted ? rest::MaskURIPasswords(a.PublishParm) : "";
  lgd("taskCurrentSystemPgms", "tid", tid, "name", name, "curOs", std::string(CurOS), "pgm1", pgm1, "arg1", arg1,
      "pgm2", pgm2, "arg2", arg2);

  if (!executableFile(pgm1)) {
    lge("taskCollectorProgramNotFound", "tid", tid, "name", name, "pgm1", pgm1);
    sendCompletion(c, errorExit(t, kLocateFail, c.position, c.m));
    return;
  }
  lgd("taskCollectorProgramLocated", "tid", tid, "name", name, "pgm1", pgm1, "path1", pgm1);

  core::ProcessOptions cmd = taskCommand(pgm1, a.CollectorParm);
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

  // The publisher runs in the agent's own directory, environment and
  // process group; its input is the collector's whole output.
  core::ProcessOptions pubCmd;
  if (pubWanted) {
    if (!executableFile(pgm2)) {
      lge("taskPublisherProgramNotFound", "tid", tid, "name", name, "pgm2", pgm2);
      sendCompletion(c, errorExit(t, kLocateFail, c.position, c.m));
      return;
    }
    lgd("taskPublisherProgramLocated", "tid", tid, "name", name, "pgm2", pgm2, "path2", pgm2);
    pubCmd = publisherCommand(pgm2, a.PublishParm);
  }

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

  const core::Duration maxRun = a.MaxRunTime.Duration();
  auto timedOutCmd = std::make_shared<std::atomic<bool>>(false);
  auto timedOutPub = std::make_shared<std::atomic<bool>>(false);
  auto limit = armLimit(t, p, maxRun, p->pgid() > 0, timedOutCmd, tid, name, pgm1, false);
  lgd("taskWaitingForCollector", "tid", tid, "name", name, "pgm1", pgm1, "arg1", arg1);
  WaitOptions wo;
  wo.outLimit = kRunOutputLimit;
  wo.errLimit = kRunOutputLimit;
  wo.cancelFd = runThreads().stopFd();
  auto end = p->Wait(wo);
  if (limit) limit->Disarm();
  auto waitFailed = [&](const core::Error& e) {
    lgd("cmdProcessWaitError", "tid", tid, "name", name, "error", e.text());
    setErrorAction(t, "cancel");
    sendCompletion(c, errorExit(t, kTaskFail, c.position, c.m));
  };
  if (!end) return waitFailed(end.error());
  if (end->cancelled) return;  // the scheduling cycle ended

  double sys = end->status.systemSeconds(), usr = end->status.userSeconds();
  const auto n = static_cast<std::int64_t>(end->out.bytes);
  if (n == 0) {
    if (pubWanted) lgw("taskProducedNoOutput", "tid", tid, "name", name);
    else lgi(9, "taskProducedNoOutput", "tid", tid, "name", name);
    pubWanted = false;
  } else {
    lgd("taskProducedSize", "tid", tid, "name", name, "size", n);
  }
  std::string endText = end->status.String();
  {
    auto lk = t.lockRun();
    t.SystemTime = sys;
    t.UserTime = usr;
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

  std::optional<ProcessEnd> pubEnd;
  if (pubWanted && !timedOutCmd->load()) {
    PublisherFeed feed = feedPublisher(c, pubCmd, pgm2, arg2, end->out.data, maxRun, timedOutPub,
                                       [&c] { return statusCheckpoint(c); });  // C3 ends with its owner
    if (feed.end == PublisherFeed::End::kStartFailed) {
      // The payload was promised to the spool when it cannot be published.
      std::string payload = end->out.data;
      (void)spoolPayload(t, payload);
      sendCompletion(c, errorExit(t, kStartFail, c.position, c.m));
      return;
    }
    if (feed.end == PublisherFeed::End::kStopped || feed.end == PublisherFeed::End::kCancelled) return;
    if (feed.end == PublisherFeed::End::kWaitFailed) return waitFailed(feed.error);
    ProcessEnd* e2 = &feed.result;
    sys += e2->status.systemSeconds();
    usr += e2->status.userSeconds();
    const std::string pubText = e2->status.String();
    endText += " publisher " + pubText;
    {
      auto lk = t.lockRun();
      t.SystemTime = sys;
      t.UserTime = usr;
      if (errorsFromStatus(pubText) != 0) ++t.ErrorCount;
      t.taskEndStatus = endText;
    }
    if (pubText != "exit status 0") {
      // The spool consumes what it wrote; lastCmdOut then shows that.
      std::string payload = end->out.data;
      (void)spoolPayload(t, payload);
      if (payload.empty()) {
        auto lk = t.lockRun();
        t.lastCmdOut.clear();
      }
    }
    pubEnd = std::move(*e2);
  }
  end->out = Captured{};  // the payload is no longer needed

  std::int64_t errorCount;
  {
    auto lk = t.lockRun();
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
  lgd("taskCollectorAndPublisherSampleComplete", "tid", tid, "name", name, "pgm1", pgm1, "arg1", arg1, "pgm2", pgm2,
      "arg2", arg2);
  lgi(8, "taskProduced", "tid", tid, "name", name, "pgm1", pgm1, "msgVolume", n);
  lgi(8, "taskUsed", "tid", tid, "name", name, "systemTime", sys, "userTime", usr);
  lgi(6, "taskEndSampleStatus", "tid", tid, "name", name, "taskEndStatus", endText);

  // Output accounting: each text kept for the console, its lines counted,
  // logged while the task has fewer than 10 errors.
  if (pubEnd) {
    keepOutput(t, pubEnd->out, &TaskInfo::lastPubOut, errorCount, [&](const std::string& s) {
      lge("taskUnhandledPublisherOutput", "tid", tid, "name", name, "sout2", "\n" + s);
    });
    keepOutput(t, pubEnd->err, &TaskInfo::lastPubErr, errorCount, [&](const std::string& s) {
      lge("taskPublisherProgramError", "tid", tid, "name", name, "pgm2", pgm2, "errors", "\n" + s);
    });
  }
  keepOutput(t, end->err, &TaskInfo::lastCmdErr, errorCount, [&](const std::string& s) {
    lgi(1, "taskCollectorProgramError", "tid", tid, "name", name, "pgm1", pgm1, "errors", "\n" + s);
  });
  if (statusCheckpoint(c)) return;  // C4

  {
    auto lk = t.lockRun();
    t.taskStopTime = toInstant(now());
  }
  lgi(8, "taskEnded", "tid", tid, "name", name);
  waitForNextExec(t, tid);
  if (cycleEnded(c)) return;

  if (timedOutCmd->load() || timedOutPub->load()) {
    setTaskStatus(t, kTimedOut);
    const std::string& action = a.TimeOutAction;
    if (action == "cancel") setTaskStatus(t, kDisabled);
    else if (action == "quiesce") setTaskStatus(t, kQuiesced);
    else if (action == "restart") setTaskStatus(t, a.TaskRunType == "request" ? kHeld : kStopped);
    lge("taskTimedOutAfterStatus", "tid", tid, "name", name, "timeOut", core::FormatDuration(maxRun), "taskStatus",
        getTaskStatus(t));
    sendCompletion(c, bkmsg{std::string(kTimedOut), c.position});
    return;
  }
  if (statusCheckpoint(c)) return;  // C5
  if (!releaseFollowOn(c, tid, name)) return;

  const std::string& rt = a.TaskRunType;
  setTaskStatus(t, rt == "once" ? kRanOnce : rt == "request" ? kHeld : kStopped);
  sendCompletion(c, bkmsg{"Completed", c.position});
}

}  // namespace xm
