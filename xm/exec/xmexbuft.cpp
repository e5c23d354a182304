/*
 * Takes a task through one run: the pre-run waits, the collector, an optional publisher fed from
 * the buffered output, the statistics and the wait for the next period. execTaskNP drives it:
 * startRun settles attributes, programs and commands in a RunStart, waitCollector returns the
 * collector's end and output, and accountRunOutput and endRun close the run. The TaskInfo is
 * shared with other threads, so the run's figures and buffers are written under lockRun, while the
 * payload and commands stay in the worker's locals. Checkpoints between the steps let a stop take
 * effect; after one reports a stop, the run returns without sending a completion of its own.
 */
#include "xm/exec/xmexbuft.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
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

// Newlines plus one: "a\nb" counts 2, "a\n" also counts 2, and an empty text counts 1.
std::int64_t lineCount(const std::string& s) { return std::count(s.begin(), s.end(), '\n') + 1; }

// Nothing of the task's last-run data is touched until the checkpoint has passed, so a run stopped
// during its waits leaves the earlier run's buffers and start time as they were.
bool beginRun(RunContext& c, LastRun clear) {
  TaskInfo& t = c.task;
  waitForExec(t, c.runNumber);
  waitStartSpacing(t, c.runNumber);
  // A worker woken from its wait by a shutdown, a restart, a quiesce or a
  // disable starts nothing: the task keeps the status that woke it.
  if (statusCheckpoint(c)) return false;
  // Stamped before the host name is read: a look-up that refreshes it counts
  // in the run's time.
  const Instant started = nowInstant();
  // Looked up before the lock is taken, so a slow look-up does not keep other users of the task
  // waiting.
  std::string host = sysutil::Hostname();
  {
    auto lk = t.lockRun();
    // The two tests build on each other: kKeep passes neither, kCollector passes this one, and
    // kAll passes both and so empties four buffers.
    if (clear != LastRun::kKeep) {
      t.lastCmdOut.clear();
      t.lastCmdErr.clear();
    }
    if (clear == LastRun::kAll) {
      t.lastPubOut.clear();
      t.lastPubErr.clear();
    }
    t.taskStartTime = started;
    if (t.hostName != host) t.hostName = std::move(host);
  }
  lgi(7, "taskStarting", "tid", c.runNumber, "name", t.TaskName);
  return true;
}

namespace {

// addRunStatistics and addVolume with the task lock held.
void addRunStatisticsHeld(TaskInfo& t, double sys, double usr) {
  t.lastPublishEndTime = nowInstant();
  // Counted before the averages and minima below, which rely on this run being included: 3.0 s
  // over 2 runs plus a third of 1.5 s gives 4.5 / 3 = 1.5.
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
}

// Must follow addRunStatisticsHeld for the same run, because the average divides by TotalExecs.
// Volumes of 100 and then 300 give 400 / 2 = 200; called first, the second would give 400 / 1.
void addVolumeHeld(TaskInfo& t, std::int64_t n) {
  t.MsgVolume = n;
  t.TotalVolume += n;
  if (t.TotalExecs > 0) t.AvgVolume = static_cast<double>(t.TotalVolume) / static_cast<double>(t.TotalExecs);
}

}  // namespace

// Takes the lock itself, for callers that do not hold it. execTaskNP calls the Held forms instead,
// to book time and volume in one take.
void addRunStatistics(TaskInfo& t, double sys, double usr) {
  auto lk = t.lockRun();
  addRunStatisticsHeld(t, sys, usr);
}

void addVolume(TaskInfo& t, std::int64_t n) {
  auto lk = t.lockRun();
  addVolumeHeld(t, n);
}

core::Result<ProcessEnd> waitCollector(TaskProcess& p, TimeLimit* limit, const RunPrograms& r, std::int64_t tid,
                                       const std::string& name) {
  lgd("taskWaitingForCollector", "tid", tid, "name", name, "pgm1", r.pgm1, "arg1", r.arg1);
  WaitOptions wo;
  wo.outLimit = kRunOutputLimit;
  wo.errLimit = kRunOutputLimit;
  // The end of the scheduling cycle breaks the wait through this descriptor; the caller then finds
  // `cancelled` set in the result.
  wo.cancelFd = runThreads().stopFd();
  auto end = p.Wait(wo);
  // Done before anyone looks at the result, so a failed or cancelled wait disarms the limit too.
  if (limit != nullptr) limit->Disarm();
  return end;
}

// The caller passes one errorCount snapshot, so the texts of a run are measured against the same
// number. The collector's standard output is not handled here: execTaskNP has stored it already.
void accountRunOutput(TaskInfo& t, std::int64_t tid, const RunPrograms& r, const ProcessEnd* pub,
                      const ProcessEnd& collector, bool keep, std::int64_t errorCount) {
  const std::string& name = t.TaskName;
  if (pub != nullptr) {
    // A null member pointer means the text is not stored in a last-run buffer; the log callback is
    // passed either way.
    keepOutput(t, pub->out, keep ? &TaskInfo::lastPubOut : nullptr, errorCount, [&](const std::string& s) {
      lge("taskUnhandledPublisherOutput", "tid", tid, "name", name, "sout2", "\n" + s);
    });
    keepOutput(t, pub->err, keep ? &TaskInfo::lastPubErr : nullptr, errorCount, [&](const std::string& s) {
      lge("taskPublisherProgramError", "tid", tid, "name", name, "pgm2", r.pgm2, "errors", "\n" + s);
    });
  }
  keepOutput(t, collector.err, keep ? &TaskInfo::lastCmdErr : nullptr, errorCount, [&](const std::string& s) {
    lgi(1, "taskCollectorProgramError", "tid", tid, "name", name, "pgm1", r.pgm1, "errors", "\n" + s);
  });
}

// The stop time is taken before the wait, so the idle time up to the next period is not part of
// the run. A false result speaks of the cycle alone; the caller must still check whether the task
// itself was stopped meanwhile.
bool endRun(RunContext& c, int loquacity) {
  TaskInfo& t = c.task;
  {
    auto lk = t.lockRun();
    t.taskStopTime = nowInstant();
  }
  lgi(loquacity, "taskEnded", "tid", c.runNumber, "name", t.TaskName);
  waitForNextExec(t, c.runNumber);
  return !cycleEnded(c);
}

void timedOutEnd(RunContext& c, const TaskInfoEx& a) {
  TaskInfo& t = c.task;
  setTaskStatus(t, kTimedOut);
  const std::string& action = a.TimeOutAction;
  // An action that matches none of these leaves the task "TimedOut". After "restart" a request
  // task goes back to "Held" until something releases it, while other run types become "Stopped",
  // the status the scheduler starts tasks from.
  if (action == "cancel") setTaskStatus(t, kDisabled);
  else if (action == "quiesce") setTaskStatus(t, kQuiesced);
  else if (action == "restart") setTaskStatus(t, a.TaskRunType == "request" ? kHeld : kStopped);
  lge("taskTimedOutAfterStatus", "tid", c.runNumber, "name", t.TaskName, "timeOut",
      core::FormatDuration(a.MaxRunTime.Duration()), "taskStatus", getTaskStatus(t));
  // The completion carries "TimedOut" whatever status the action chose.
  sendCompletion(c, bkmsg{std::string(kTimedOut), c.position});
}

// The masked arguments are for log records; the commands themselves are made from the unmasked
// parameters in `a`.
RunPrograms runPrograms(const TaskInfoEx& a, std::int64_t tid, const std::string& dir, bool publisherPaths) {
  lgd("taskUsingExecutablePath", "tid", tid, "name", a.TaskName, "path", dir);
  RunPrograms r;
  r.publisher = a.Publisher != "none";
  r.pgm1 = core::Join(dir, a.CollectorPgm);
  r.arg1 = rest::MaskURIPasswords(a.CollectorParm);
  // Returning here leaves pgm2 and arg2 empty although `publisher` may be true, which is why
  // startRun tests both flags before it locates a publisher.
  if (!publisherPaths) {
    lgd("taskCurrentSystemPgm", "tid", tid, "name", a.TaskName, "curOs", std::string(CurOS), "pgm1", r.pgm1, "arg1",
        r.arg1);
    return r;
  }
  if (r.publisher) {
    r.pgm2 = core::Join(dir, a.PublishPgm);
    r.arg2 = rest::MaskURIPasswords(a.PublishParm);
  }
  lgd("taskCurrentSystemPgms", "tid", tid, "name", a.TaskName, "curOs", std::string(CurOS), "pgm1", r.pgm1, "arg1",
      r.arg1, "pgm2", r.pgm2, "arg2", r.arg2);
  return r;
}

bool locateCollector(const RunPrograms& r, std::int64_t tid, const std::string& name, core::ExecutableCheck& check) {
  if (!check(r.pgm1)) {
    lge("taskCollectorProgramNotFound", "tid", tid, "name", name, "pgm1", r.pgm1);
    return false;
  }
  lgd("taskCollectorProgramLocated", "tid", tid, "name", name, "pgm1", r.pgm1, "path1", r.pgm1);
  return true;
}

bool locatePublisher(const RunPrograms& r, std::int64_t tid, const std::string& name, core::ExecutableCheck& check) {
  if (!check(r.pgm2)) {
    lge("taskPublisherProgramNotFound", "tid", tid, "name", name, "pgm2", r.pgm2);
    return false;
  }
  lgd("taskPublisherProgramLocated", "tid", tid, "name", name, "pgm2", r.pgm2, "path2", r.pgm2);
  return true;
}

bool collectorCommand(TaskInfo& t, std::int64_t tid, const TaskInfoEx& a, const std::string& pgm1,
                      core::ProcessOptions& cmd) {
  cmd = taskCommand(pgm1, a.CollectorParm);
  // The group of its own gives the collector a pgid, which execTaskNP records in the task and
  // tests when it arms the time limit.
  cmd.newProcessGroup = true;
  cmd.stdinSpec = core::Stdio::Null();
  cmd.stdoutSpec = core::Stdio::Pipe();
  cmd.stderrSpec = core::Stdio::Pipe();
  // Comes after taskCommand, which replaces `cmd` whole and would wipe the directory and
  // environment set here. The command then points at environment entries kept in the task, so
  // those must stay unchanged until the process has started.
  WdEnv wd = setWdEnv(t, tid, a, cmd);
  if (wd.refused) {
    lge("taskWorkingDirRefused", "tid", tid, "name", t.TaskName, "error", wd.error.text());
    return false;
  }
  // An error without a refusal means the directory could not be made: the run goes on in the
  // temporary directory.
  if (wd.error) lgw("taskWorkingDirFailure", "tid", tid, "name", t.TaskName, "error", wd.error.text());
  return true;
}

// errorExit is evaluated first and, unless the error action is "cancel", waits for the task's next
// start time, so the completion goes out after that wait.
void errorEnd(RunContext& c, std::string_view status) {
  sendCompletion(c, errorExit(c.task, status, c.position, c.m));
}

std::optional<RunStart> startRun(RunContext& c, const RunForm& form) {
  TaskInfo& t = c.task;
  const std::int64_t tid = c.runNumber;
  // Made in place of the result (every return is `run`): a run's start is
  // neither moved nor copied on its way to the caller.
  std::optional<RunStart> run;
  if (!beginRun(c, form.clear)) return run;
  RunStart& s = run.emplace();
  // One copy serves the whole run, so an attribute changed meanwhile does not mix old and new
  // values in it.
  copyTaskAttributes(t, s.a);
  const std::string& name = s.a.TaskName;
  if (form.logExePath && !u.path.empty()) lgd("taskUsingExecutionPath", "tid", tid, "name", name, "exePath", u.path);
  s.r = runPrograms(s.a, tid, programDir(t, tid, name, form.unreadable), form.publisherPaths);
  // The worker's own: one worker runs the task at a time.
  if (!locateCollector(s.r, tid, name, t.runEnv.collectorFile)) {
    // The failure is fully ended here, completion included, before the result is emptied; the
    // caller just returns and must not report it again.
    form.fail(c, kLocateFail);
    run.reset();
    return run;
  }
  if (form.stampAtLocate) {
    auto lk = t.lockRun();
    t.lastCommandStartTime = nowInstant();
  }
  if (!collectorCommand(t, tid, s.a, s.r.pgm1, s.cmd)) {
    form.fail(c, kStartFail);
    run.reset();
    return run;
  }
  if (s.r.publisher && form.publisherPaths) {
    // Checked before the collector starts, so no collector runs for a publisher that cannot be
    // found.
    if (!locatePublisher(s.r, tid, name, t.runEnv.publisherFile)) {
      form.fail(c, kLocateFail);
      run.reset();
      return run;
    }
    s.pubCmd = publisherCommand(s.r.pgm2, s.a.PublishParm);
  }
  return run;
}

namespace {

// Releases the follow-on request task `next` (named by "next_task"): waits
// (polling every 5 seconds) until it is "Held", then sets it "Stopped" so
// the scheduler starts it. False when the scheduling cycle ended meanwhile.
bool releaseFollowOn(RunContext& c, std::int64_t tid, const std::string& name, const std::string& next) {
  TaskInfo* f = nullptr;
  {
    // The lock covers the look-up alone; the record is used after its release and must therefore
    // stay in place for the cycle.
    std::shared_lock<TaskLock> lk(xmTiMutex);
    auto it = c.m.xmTaskNames.find(next);
    if (it != c.m.xmTaskNames.end()) f = it->second;
  }
  // An unknown name, like a task of another run type below, is logged and returns true: the
  // finished run still completes normally.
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

  RunForm form;
  form.clear = LastRun::kAll;
  std::optional<RunStart> run = startRun(c, form);
  if (!run) return;
  const TaskInfoEx& a = run->a;
  const RunPrograms& r = run->r;
  const core::ProcessOptions &cmd = run->cmd, &pubCmd = run->pubCmd;
  // Separate from r.publisher because an empty or cut-off output withdraws the publishing later
  // on.
  bool pubWanted = r.publisher;
  const std::string &pgm1 = r.pgm1, &arg1 = r.arg1, &pgm2 = r.pgm2, &arg2 = r.arg2;

  if (checkpointThenSet(c, kActive)) return;  // stopped before the collector starts
  {
    auto lk = t.lockRun();
    t.lastCommandStartTime = nowInstant();
  }
  auto proc = TaskProcess::Start(cmd);
  if (!proc) {
    lge("taskCollectorProgramStartFailure", "tid", tid, "name", name, "pgm1", pgm1, "error", proc.error().text());
    errorEnd(c, kStartFail);
    return;
  }
  std::shared_ptr<TaskProcess> p = *proc;
  {
    // Published under the lock for other threads, and zeroed again once the run is booked.
    auto lk = t.lockRun();
    t.collectorPid = p->pid();
    t.collectorPgid = p->pgid();
  }
  if (statusCheckpoint(c)) return;  // stopped once it runs: the process ends with its owner

  const core::Duration maxRun = a.MaxRunTime.Duration();
  // The time limits' marks, in one block: a limit's thread may outlive the
  // run and keeps the block alive.
  struct Marks {
    std::atomic<bool> cmd{false}, pub{false};
  };
  const auto marks = std::make_shared<Marks>();
  // Aliasing pointers: each points at one flag but shares ownership of the whole block, so holding
  // either keeps both flags alive.
  std::shared_ptr<std::atomic<bool>> timedOutCmd(marks, &marks->cmd), timedOutPub(marks, &marks->pub);
  auto limit = armLimit(t, p, maxRun, p->pgid() > 0, timedOutCmd, tid, name, pgm1, false);
  auto end = waitCollector(*p, limit.get(), r, tid, name);
  // The error action is switched to "cancel" before errorEnd, so errorExit takes its cancel
  // branch: it sets the failure status at once, without waiting, and the task is not put back to
  // "Stopped".
  auto waitFailed = [&](const core::Error& e) {
    lgd("cmdProcessWaitError", "tid", tid, "name", name, "error", e.text());
    setErrorAction(t, "cancel");
    errorEnd(c, kTaskFail);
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
    // With no output, lastCmdOut stays as beginRun left it, empty.
    if (n > 0) t.keepLastOutput(&TaskInfo::lastCmdOut, end->out.data);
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
  // What a collector wrote before its time limit struck is not published.
  if (pubWanted && !timedOutCmd->load()) {
    PublisherFeed feed = feedPublisher(c, pubCmd, pgm2, arg2, end->out.data, maxRun, timedOutPub,
                                       [&c] { return statusCheckpoint(c); });  // stopped once the publisher runs: it ends with its owner
    if (feed.end == PublisherFeed::End::kStartFailed) {
      // The payload was promised to the spool when it cannot be published.
      std::string payload = end->out.data;
      (void)spoolPayload(t, payload);
      errorEnd(c, kStartFail);
      return;
    }
    if (feed.end == PublisherFeed::End::kStopped || feed.end == PublisherFeed::End::kCancelled) return;
    if (feed.end == PublisherFeed::End::kWaitFailed) return waitFailed(feed.error);
    ProcessEnd* e2 = &feed.result;
    // The sums replace the collector's own figures stored above: 0.4 s and 0.1 s are shown as 0.5
    // s.
    sys += e2->status.systemSeconds();
    usr += e2->status.userSeconds();
    const std::string pubText = e2->status.String();
    endText += " publisher " + pubText;
    {
      auto lk = t.lockRun();
      t.SystemTime = sys;
      t.UserTime = usr;
      // Judged by the publisher's text, not the joined one, so a collector failure already counted
      // is not counted twice.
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
    // Moved out because `feed` ends with this block, while accountRunOutput still needs the
    // publisher's texts.
    pubEnd = std::move(*e2);
  }
  // Freed here so a large payload is not held through the wait for the next period; its size lives
  // on in `n`.
  end->out = Captured{};  // the payload is no longer needed

  std::int64_t errorCount;
  {
    // One take, so readers of the task never see the new totals together with process ids of
    // children that have ended.
    auto lk = t.lockRun();
    addRunStatisticsHeld(t, sys, usr);
    addVolumeHeld(t, n);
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
  accountRunOutput(t, tid, r, pubEnd ? &*pubEnd : nullptr, *end, true, errorCount);
  if (statusCheckpoint(c)) return;  // stopped before the wait for the next period
  if (!endRun(c, 8)) return;

  // Tested after the period's wait, so a "restart" action cannot make the task startable before
  // its next period.
  if (timedOutCmd->load() || timedOutPub->load()) return timedOutEnd(c, a);
  const std::string& rt = a.TaskRunType;
  const std::string_view final = rt == "once" ? kRanOnce : rt == "request" ? kHeld : kStopped;
  std::string next;
  if (checkpointThenSet(c, final, &next)) return;  // stopped during that wait: no follow-on
  if (!next.empty()) {
    if (!releaseFollowOn(c, tid, name, next)) return;
    // Set once the follow-on is released; until then this run's worker is still busy waiting for
    // that task to be "Held".
    setTaskStatus(t, final);
  }
  sendCompletion(c, bkmsg{"Completed", c.position});
}

}  // namespace xm
