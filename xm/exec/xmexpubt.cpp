#include "xm/exec/xmexpubt.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "xm/exec/xmexbuft.h"
#include "xm/exec/xmexec.h"
#include "xm/exec/xmexpub.h"
#include "xm/exec/xmpubfeed.h"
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
  a.errorCnt = taskPublishEvents(t, payload, &a.error);
  if (a.errorCnt != 0 && a.error.empty()) a.error = "publishing failed";
  a.pubTime = std::chrono::duration_cast<core::Duration>(std::chrono::steady_clock::now() - start);
  return a;
}

}  // namespace

void execTaskIP(RunContext& c) {
  TaskInfo& t = c.task;
  const std::int64_t tid = c.runNumber;
  const std::string name = t.TaskName;

  // The publisher's buffers belong to runs with a publisher process: left as they are.
  RunForm form;
  form.clear = LastRun::kCollector;
  form.unreadable = "###error###";
  form.publisherPaths = false;
  form.fail = &failStart;
  std::optional<RunStart> run = startRun(c, form);
  if (!run) return;
  const TaskInfoEx& a = run->a;
  const RunPrograms& r = run->r;
  const core::ProcessOptions& cmd = run->cmd;
  bool pubWanted = r.publisher;
  const std::string &pgm1 = r.pgm1, &arg1 = r.arg1;

  if (checkpointThenSet(c, kActive)) return;  // stopped before the collector starts
  {
    auto lk = t.lockRun();
    t.lastCommandStartTime = nowInstant();
  }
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
  if (statusCheckpoint(c)) return;  // stopped once it runs: the process ends with its owner

  const core::Duration maxRun = a.MaxRunTime.Duration();
  auto timedOut = std::make_shared<std::atomic<bool>>(false);
  auto limit = armLimit(t, p, maxRun, p->pgid() > 0, timedOut, tid, name, pgm1, false);
  auto end = waitCollector(*p, limit.get(), r, tid, name);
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
      if (errors < 10) lge("taskInternalPublisherStartFailure", "tid", tid, "name", name, "error", answer.error);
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
      // Like any failed run it follows its error action: an outage of the
      // broker must not end the task's scheduling for good.
      sendCompletion(c, errorExit(t, kStartFail, c.position, c.m));
      return;
    }
    {
      auto lk = t.lockRun();
      t.PubTime = answer.pubTime;
    }
    n = answer.volPub;
    if (statusCheckpoint(c)) return;  // stopped during the publish
  }
  end->out = Captured{};  // the payload is no longer needed

  addRunStatistics(t, sys, usr);
  addVolume(t, n);
  std::int64_t errorCount;
  {
    auto lk = t.lockRun();
    // The collector's times alone: a failed publish above leaves them.
    t.SystemTime = sys;
    t.UserTime = usr;
    // The collector has ended: no later kill may find its pid.
    t.lastCollectorPid = t.collectorPid;
    t.lastPublisherPid = t.publisherPid;
    t.collectorPid = t.publisherPid = t.collectorPgid = 0;
    errorCount = t.ErrorCount;
  }

  // The shared run types are never "request", so "restart" gives "Stopped".
  if (timedOut->load()) return timedOutEnd(c, a);

  lgd("taskCollectorSampleComplete", "tid", tid, "name", name, "pgm1", pgm1, "arg1", arg1);
  lgi(8, "taskProduced", "tid", tid, "name", name, "pgm1", pgm1, "msgVolume", n);
  lgi(8, "taskUsed", "tid", tid, "name", name, "systemTime", sys, "userTime", usr);
  lgi(6, "taskEndSampleStatus", "tid", tid, "name", name, "taskEndStatus", endText);

  accountRunOutput(t, tid, r, nullptr, *end, true, errorCount);
  if (statusCheckpoint(c)) return;  // stopped before the wait for the next period
  if (!endRun(c, 8)) return;
  if (checkpointThenSet(c, kStopped)) return;  // stopped during that wait
  sendCompletion(c, bkmsg{"Completed", c.position});
}

}  // namespace xm
