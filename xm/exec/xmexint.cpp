/*
 * Takes an internal task through one run: the waits, the command, the publisher and the
 * statistics. execIntTask finds the command in a fixed table, lets its function fill a string in
 * memory and passes that string to expub, which feeds it to a publisher process. The statistics
 * are booked before the wait for the next run, so they can be seen during it. Run fields of the
 * task are written here under lockRun, which is released before each wait, command or publisher
 * start.
 */
#include "xm/exec/xmexint.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <exception>
#include <stdexcept>
#include <memory>
#include <string_view>

#include "common/core/path.h"
#include "common/rest/mask.h"
#include "common/sysutil/hostname.h"
#include "xm/exec/xmexec.h"
#include "xm/exec/xmpubfeed.h"
#include "xm/exec/xmpubinfo.h"
#include "xm/exec/xmwait.h"
#include "xm/log/xmlogr.h"
#include "xm/metrics/xmstat.h"
#include "xm/metrics/xmtaskstat.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtextform.h"
#include "xm/os/xmutil.h"
#include "xm/store/xmtasklist.h"

namespace xm {

namespace {

using Operation = core::Result<void> (*)(Txmanager&, TaskInfo*, std::string*);

struct Internal {
  std::string_view command;
  Operation op;
};

core::Result<void> agentActivity(Txmanager& m, TaskInfo* t, std::string* out) { return sampleTaskMetrics(m, t, out); }
core::Result<void> taskStatistics(Txmanager& m, TaskInfo* t, std::string* out) { return sampleTasks(m, t, out); }

constexpr Internal kInternals[] = {
    {"@sampleTaskMetrics", &agentActivity},
    {"@sampleTaskStats", &taskStatistics},
    {"@flushTasks", &flushTasks},
};

// Returns null for a name not in the table, which execIntTask turns into a StartFail:
// "@SampleTaskStats" differs from the table's entry in one letter and yields null.
Operation internalOperation(std::string_view command) {
  for (const Internal& i : kInternals)
    if (i.command == command) return i.op;
  return nullptr;
}

constexpr std::string_view kCompleted = "exit status 0 publisher exit status 0";
constexpr std::string_view kStoppedEnd = "exit status 1 publisher exit status 1";
constexpr std::string_view kUnknownEnd = "exit status 3 publisher exit status 3";

void setEndText(TaskInfo& t, std::string_view text) {
  auto lk = t.lockRun();
  t.taskEndStatus = std::string(text);
}

// The live pids become the last ones.
void keepPids(TaskInfo& t) {
  // The copies come before the clearing. A second call in the same run would overwrite the last
  // pids with 0.
  auto lk = t.lockRun();
  t.lastCollectorPid = t.collectorPid;
  t.lastPublisherPid = t.publisherPid;
  t.collectorPid = t.publisherPid = 0;
}

// A status checkpoint of the run: when the task was killed, quiesced or
// disabled meanwhile, the stopped end text, the pids kept and the status
// sent; true when the run ends there.
bool internalCheckpoint(RunContext& c) {
  if (stoppedStatus(c.task).empty()) return false;
  setEndText(c.task, kStoppedEnd);
  keepPids(c.task);
  return statusCheckpoint(c);
}

}  // namespace

void execIntTask(RunContext& c) {
  TaskInfo& t = c.task;
  const std::int64_t tid = c.runNumber;
  const std::string name = t.TaskName;
  try {
    std::string out;
    waitForExec(t, tid);
    if (cycleEnded(c)) return;
    // A request or once task is started again at once after its run; no
    // schedule starts it faster than -minexecfreq.
    waitStartSpacing(t, tid);
    if (cycleEnded(c)) return;
    TaskInfoEx a = taskAttributes(t);

    const std::string host = sysutil::Hostname();
    const auto self = static_cast<std::int64_t>(::getpid());
    {
      auto lk = t.lockRun();
      t.taskStartTime = nowInstant();
      t.hostName = host;
    }
    lgi(7, "taskInternalTaskStarting", "tid", tid, "name", name);
    {
      auto lk = t.lockRun();
      // The command runs inside the agent, so both pids are the agent's own. They are set ahead of
      // the checkpoint because keepPids moves them to the last pids when the task was stopped.
      t.collectorPid = t.publisherPid = self;
    }
    if (internalCheckpoint(c)) return;  // I1

    {
      auto lk = t.lockRun();
      t.lastCommandStartTime = nowInstant();
    }
    // Active comes after the checkpoint: set earlier, it would replace a status such as Killed and
    // the stop would go unnoticed.
    setTaskStatus(t, kActive);
    lgd("taskStatistics", "tid", tid, "stopped", c.m.TasksStopped.load(), "active", c.m.TasksActive.load(),
        "sleeping", c.m.TasksSleeping.load(), "quiesced", c.m.TasksQuiesced.load(), "disabled",
        c.m.TasksDisabled.load(), "ranOnce", c.m.TasksRanOnce.load(), "initiated", c.m.TasksInitiated.load(),
        "failed", c.m.TasksFailed.load());

    Operation op = internalOperation(a.CollectorPgm);
    // Execs and the times stay as they were, since nothing ran. The pids set above still have to
    // be moved, as no later step on this path does it.
    if (op == nullptr) {
      lge("taskInternalCollectorNameDisabled", "tid", tid, "name", name, "collectorPgm", a.CollectorPgm, "err",
          "no such internal command");
      setEndText(t, kUnknownEnd);
      keepPids(t);
      sendCompletion(c, errorExit(t, kStartFail, c.position, c.m));
      return;
    }
    // A failed command is only logged. Whatever it left in out is still published, and the run
    // goes on to count as completed.
    if (auto r = op(c.m, &t, &out); !r)
      lge("internalTaskError", "tid", tid, "name", name, "collectorPgm", a.CollectorPgm, "err", r.error().text());

    const auto n = static_cast<std::int64_t>(out.size());
    // An empty payload, as from @flushTasks, leaves the output of an earlier run in place.
    if (n > 0) {
      auto lk = t.lockRun();
      t.keepLastOutput(&TaskInfo::lastCmdOut, out);
    }
    std::string spoolCopy = out;
    (void)expub(c, out, spoolCopy);
    out.clear();

    Instant stop = nowInstant();
    {
      auto lk = t.lockRun();
      t.taskStopTime = stop;
    }
    lgi(6, "taskInternalTaskEnded", "tid", tid, "name", name);
    {
      auto lk = t.lockRun();
      t.lastPublishEndTime = nowInstant();
      // The start was stamped after the first waits and the stop after expub, so this covers the
      // command and its publisher. A stop earlier than the start gives 0, not a negative time.
      // UserTime takes this value in place of what expub added.
      const double wall = std::max(0.0, std::chrono::duration<double>(t.taskStopTime - t.taskStartTime).count());
      t.UserTime = wall;
      ++t.Execs;
      ++t.TotalExecs;
      t.TotalUserTime += wall;
      // The divisor already includes this run: runs of 2 s and 4 s give 6 / 2 = 3 s.
      t.AvgUserTime = t.TotalUserTime / static_cast<double>(t.TotalExecs);
      t.MaxUserTime = std::max(t.MaxUserTime, wall);
      // The first run after a reset sets the minimum.
      t.MinUserTime = t.TotalExecs == 1 ? wall : std::min(t.MinUserTime, wall);
      t.MsgVolume = n;
      t.TotalVolume += n;
      t.AvgVolume = static_cast<double>(t.TotalVolume) / static_cast<double>(t.TotalExecs);
      // Holds only until the checkpoint below, which replaces it with the stopped text when the
      // task was killed during the run; the counters stay.
      t.taskEndStatus = std::string(kCompleted);
    }
    if (internalCheckpoint(c)) return;  // I2

    waitForNextExec(t, tid);
    if (cycleEnded(c)) return;
    if (internalCheckpoint(c)) return;  // a quiesce or disable during the wait
    keepPids(t);
    setTaskStatus(t, a.TaskRunType == "once" ? kRanOnce : kStopped);
    sendCompletion(c, bkmsg{"Completed", c.position});
  } catch (const std::exception& e) {
    lge("taskInternalTaskFailure", "tid", tid, "name", name, "error", std::string(e.what()));
    writeStackTrace();
    sendCompletion(c, errorExit(t, kTaskFail, c.position, c.m));
  }
}

PubStepEnd expub(RunContext& c, const std::string& payload, std::string& spoolCopy) {
  TaskInfo& t = c.task;
  const std::int64_t tid = c.runNumber;
  const std::string name = t.TaskName;
  try {
    TaskInfoEx a = taskAttributes(t);
    if (a.Publisher == "none") return {getTaskStatus(t), {}};

    const std::string dir = programDir(t, tid, name);
    lgd("taskPublisherUsingExecutablePath", "tid", tid, "name", name, "path", dir);
    const std::string pgm2 = core::Join(dir, a.PublishPgm);
    // The masked text goes to the log and to feedPublisher; the command itself is built from the
    // unmasked PublishParm, as the publisher needs the real passwords.
    const std::string arg2 = rest::MaskURIPasswords(a.PublishParm);
    lgd("taskPublisherPgm", "tid", tid, "name", name, "pgm2", pgm2, "arg2", arg2);
    // Returns before anything is counted or spooled, so a missing program leaves ErrorCount as it
    // was.
    if (!core::IsExecutableFile(pgm2)) {
      lge("taskPublisherProgramNotFound", "tid", tid, "name", name, "pgm2", pgm2);
      return {std::string(kLocateFail), core::Error::New("publisher program " + pgm2 + " not found")};
    }
    lgd("taskPublisherProgramLocated", "tid", tid, "name", name, "pgm2", pgm2, "path2", pgm2);

    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    PublisherFeed feed = feedPublisher(c, publisherCommand(pgm2, a.PublishParm), pgm2, arg2, payload,
                                       a.MaxRunTime.Duration(), timedOut,
                                       [&t] { return !stoppedStatus(t).empty(); });  // stopped once the publisher runs
    // Only kEnded goes on to the accounting below. A failed wait is thrown to reach this
    // function's own handler, which logs it and returns TaskFail.
    switch (feed.end) {
      case PublisherFeed::End::kStartFailed:
        return {std::string(kStartFail), feed.error};
      case PublisherFeed::End::kStopped:
        return {getTaskStatus(t), {}};
      case PublisherFeed::End::kCancelled:
        return {};
      case PublisherFeed::End::kWaitFailed:
        throw std::runtime_error(feed.error.text());
      case PublisherFeed::End::kEnded:
        break;
    }
    const ProcessEnd& e = feed.result;
    const std::string pubText = e.status.String();
    std::int64_t errorCount;
    {
      auto lk = t.lockRun();
      t.SystemTime += e.status.systemSeconds();
      t.UserTime += e.status.userSeconds();
      t.ErrorCount += errorsFromStatus(pubText);
      errorCount = t.ErrorCount;
    }
    // A publisher ended by its time limit has another status text too, so its payload is spooled
    // like that of one that exits with 1.
    if (pubText != "exit status 0") (void)spoolPayload(t, spoolCopy);
    keepOutput(t, e.out, &TaskInfo::lastPubOut, errorCount, [&](const std::string& s) {
      lge("taskUnhandledPublisherOutput", "tid", tid, "name", name, "sout2", s);
    });
    keepOutput(t, e.err, &TaskInfo::lastPubErr, errorCount, [&](const std::string& s) {
      lge("taskPublisherProgramError", "tid", tid, "name", name, "pgm2", pgm2, "errors", s);
    });
    return {};
  } catch (const std::exception& e) {
    lge("taskFailure", "tid", tid, "name", name, "error", std::string(e.what()));
    writeStackTrace();
    return {std::string(kTaskFail), core::Error::New(e.what())};
  }
}

// Leaves the payload empty, so the run has a volume of 0 but still starts the publisher, with no
// input.
core::Result<void> flushTasks(Txmanager& m, TaskInfo* /*task*/, std::string* /*payload*/) {
  CountResult r = saveManager(m, m.xmFileName, false);
  if (r.error) lge("flushTaskList", "file", m.xmFileName, "error", r.error.text());
  lgi(3, "flushedTaskList", "bytes", r.count, "file", m.xmFileName);
  if (r.error) return r.error;
  return core::Ok();
}

}  // namespace xm
