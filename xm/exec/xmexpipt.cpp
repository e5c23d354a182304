#include "xm/exec/xmexpipt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "common/core/error.h"
#include "xm/exec/xmexbuft.h"
#include "xm/exec/xmexec.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/model/xmtextform.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmproc_linux.h"
#include "xm/os/xmthreads.h"
#include "xm/os/xmutil.h"

namespace xm {

namespace {

// The pipe between the two processes. The agent's copy of the writing end
// is closed once both processes have started, its copy of the reading end
// as soon as the publisher has ended, and both on every early end of the
// run: the publisher then sees the end of its input when the collector (and
// whatever it started) is done, and the collector a broken pipe once the
// publisher is gone. No end left open here can keep either process waiting;
// the reading end kept while the publisher runs only lets the run count
// what a failed publisher left unread.
struct Pipe {
  int read = -1, write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() { Close(); }
  core::Result<void> Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return core::OSError("pipe", "", errno);
    read = fds[0];
    write = fds[1];
    return core::Ok();
  }
  void Close() {
    CloseWrite();
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  // The bytes waiting in the pipe, unread.
  std::int64_t Unread() const {
    int n = 0;
    if (read < 0 || ::ioctl(read, FIONREAD, &n) != 0) return 0;
    return n;
  }
};

using WaitResult = core::Result<ProcessEnd>;

// Waits for the collector on a thread of its own while the run waits for
// the publisher: the collector's error stream is read all the time, so a
// collector writing much to it cannot stall the pipe. Its time limit is
// disarmed as soon as it has been reaped.
std::future<WaitResult> waitInBackground(std::shared_ptr<TaskProcess> p, WaitOptions wo,
                                         std::shared_ptr<TimeLimit> limit) {
  auto promise = std::make_shared<std::promise<WaitResult>>();
  auto result = promise->get_future();
  runThreads().Start("collector " + std::to_string(p->pid()), [p, wo, limit, promise](const StopSignal&) {
    auto end = p->Wait(wo);
    if (limit) limit->Disarm();
    promise->set_value(std::move(end));
  });
  return result;
}

}  // namespace

void execTask(RunContext& c) {
  TaskInfo& t = c.task;
  const std::int64_t tid = c.runNumber;
  const std::string name = t.TaskName;

  // The last-run buffers stay as an earlier run left them.
  RunForm form;
  form.logExePath = true;
  form.stampAtLocate = true;
  std::optional<RunStart> run = startRun(c, form);
  if (!run) return;
  const TaskInfoEx& a = run->a;
  const RunPrograms& r = run->r;
  core::ProcessOptions &cmd = run->cmd, &pubCmd = run->pubCmd;
  const bool pubWanted = r.publisher;
  const std::string &pgm1 = r.pgm1, &arg1 = r.arg1, &pgm2 = r.pgm2, &arg2 = r.arg2;
  // Without a publisher the collector's output is discarded.
  cmd.stdoutSpec = core::Stdio::Null();

  Pipe pipe;
  if (pubWanted) {
    if (auto made = pipe.Open(); !made) {
      lge("taskStdOutPipeNotConnected", "tid", tid, "name", name, "pgm1", pgm1);
      errorEnd(c, kPipeFail);
      return;
    }
    pubCmd.stdinSpec = core::Stdio::Descriptor(pipe.read);
    cmd.stdoutSpec = core::Stdio::Descriptor(pipe.write);
  }

  if (statusCheckpoint(c)) return;  // stopped before either process starts

  // A publisher started here ends with its owner when the run ends before
  // the collector runs (killed with its group and reaped), so no run leaves
  // a process behind.
  std::shared_ptr<TaskProcess> q;
  if (pubWanted) {
    auto pub = TaskProcess::Start(pubCmd);
    if (!pub) {
      lge("taskPublisherProgramStartFailure", "tid", tid, "name", name, "pgm2", pgm2, "error", pub.error().text());
      errorEnd(c, kStartFail);
      return;
    }
    q = *pub;
    {
      auto lk = t.lockRun();
      t.publisherPid = q->pid();
    }
    if (statusCheckpoint(c)) return;  // stopped once the publisher runs: it ends with its owner
  }

  auto proc = TaskProcess::Start(cmd);
  pipe.CloseWrite();
  if (!proc) {
    lge("taskCollectorProgramStartFailure", "tid", tid, "name", name, "pgm1", pgm1, "error", proc.error().text());
    errorEnd(c, kStartFail);
    return;
  }
  std::shared_ptr<TaskProcess> p = *proc;
  {
    auto lk = t.lockRun();
    t.collectorPid = p->pid();
    t.collectorPgid = p->pgid();
  }
  setTaskStatus(t, kActive);

  // One time limit for both, counted from the moment both run.
  const core::Duration maxRun = a.MaxRunTime.Duration();
  auto timedOutCmd = std::make_shared<std::atomic<bool>>(false);
  auto timedOutPub = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TimeLimit> limit = armLimit(t, p, maxRun, true, timedOutCmd, tid, name, pgm1, false);
  std::shared_ptr<TimeLimit> pubLimit;
  if (q) pubLimit = armLimit(t, q, maxRun, q->pgid() > 0, timedOutPub, tid, name, pgm2, true);

  lgd("taskWaitingForCollectorAndPublisher", "tid", tid, "name", name, "pgm1", pgm1, "arg1", arg1, "pgm2", pgm2,
      "arg2", arg2);
  WaitOptions wo;
  wo.outLimit = kRunOutputLimit;
  wo.errLimit = kRunOutputLimit;
  wo.cancelFd = runThreads().stopFd();
  std::optional<WaitResult> pubEnd;
  std::future<WaitResult> pending = waitInBackground(p, wo, limit);
  if (q) {
    pubEnd = q->Wait(wo);
    if (pubLimit) pubLimit->Disarm();
    // What the publisher left in the pipe is lost with it: said once, as
    // the agent cannot keep the stream.
    if (*pubEnd && !(*pubEnd)->cancelled && (*pubEnd)->status.String() != "exit status 0") {
      lge("taskPipedStreamNotPublished", "tid", tid, "name", name, "size", pipe.Unread());
    }
    pipe.Close();
    // The collector is not left running behind a wait that failed.
    if (!*pubEnd) (void)p->SignalGroup(SIGKILL);
  }
  WaitResult end = pending.get();
  if (limit) limit->Disarm();
  auto waitFailed = [&](const core::Error& e) {
    lgd("cmdProcessWaitError", "tid", tid, "name", name, "error", e.text());
    setErrorAction(t, "cancel");
    errorEnd(c, kTaskFail);
  };
  if (pubEnd && !*pubEnd) return waitFailed(pubEnd->error());
  if (!end) return waitFailed(end.error());
  if (end->cancelled || (pubEnd && (*pubEnd)->cancelled)) return;  // the scheduling cycle ended

  double sys = end->status.systemSeconds(), usr = end->status.userSeconds();
  if (pubEnd) {
    sys += (*pubEnd)->status.systemSeconds();
    usr += (*pubEnd)->status.userSeconds();
  }
  {
    auto lk = t.lockRun();
    t.SystemTime = sys;
    t.UserTime = usr;
  }
  addRunStatistics(t, sys, usr);
  // A time-out ends the run here, before its end texts, pids and output
  // are taken up and without the wait for the next period.
  if (timedOutCmd->load() || timedOutPub->load()) return timedOutEnd(c, a);

  std::string endText = end->status.String();
  std::int64_t errorCount;
  {
    auto lk = t.lockRun();
    t.lastCollectorPid = t.collectorPid;
    t.collectorPid = t.collectorPgid = 0;
    if (errorsFromStatus(endText) != 0) ++t.ErrorCount;
    if (pubEnd) {
      const std::string pubText = (*pubEnd)->status.String();
      t.lastPublisherPid = t.publisherPid;
      t.publisherPid = 0;
      if (errorsFromStatus(pubText) != 0) ++t.ErrorCount;
      endText += " publisher " + pubText;
    }
    t.taskEndStatus = endText;
    errorCount = t.ErrorCount;
  }
  lgd("taskCollectorAndPublisherSampleComplete", "tid", tid, "name", name, "pgm1", pgm1, "arg1", arg1, "pgm2", pgm2,
      "arg2", arg2);
  lgi(8, "taskUsed", "tid", tid, "name", name, "systemTime", sys, "userTime", usr);
  lgi(6, "taskEndSampleStatus", "tid", tid, "name", name, "taskEndStatus", endText);

  // Output accounting: the texts are counted and logged, never kept for the
  // console; the message volume is what the publisher wrote.
  const ProcessEnd* pe = pubEnd ? &**pubEnd : nullptr;
  if (pe != nullptr) addVolume(t, pe->out.bytes);
  accountRunOutput(t, tid, r, pe, *end, false, errorCount);
  if (statusCheckpoint(c)) return;  // stopped before the wait for the next period
  if (!endRun(c, 9)) return;
  if (checkpointThenSet(c, kStopped)) return;  // stopped during that wait
  sendCompletion(c, bkmsg{"Completed", c.position});
}

}  // namespace xm
