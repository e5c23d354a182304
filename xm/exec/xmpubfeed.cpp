/*
 * Runs a publisher command with the run's payload on its standard input and reports how it ended.
 * A run builds the command with publisherCommand and hands it to feedPublisher, which starts the
 * process, arms a killer through armLimit, waits, and disarms it again. The counters and the
 * publisher's pid belong to the task and are changed here only under lockRun, while the time-out
 * flag is an atomic shared with the killer.
 */
#include "xm/exec/xmpubfeed.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/core/text.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmthreads.h"

namespace xm {

std::string programDir(TaskInfo& t, std::int64_t tid, const std::string& name, std::string_view unreadable) {
  if (!u.path.empty()) return u.path;
  std::vector<char> cwd(4096);
  if (::getcwd(cwd.data(), cwd.size()) != nullptr) return cwd.data();
  // Saved at once, since the lock and the log call below may change errno. A path too long for the
  // buffer also ends up here, as getcwd then fails.
  int e = errno;
  {
    auto lk = t.lockRun();
    ++t.ErrorCount;
  }
  lgw("taskGetCwdFailed", "tid", tid, "name", name, "error", core::OSError("getwd", "", e).text());
  return std::string(unreadable);
}

core::ProcessOptions taskCommand(const std::string& program, const std::string& args) {
  core::ProcessOptions cmd;
  cmd.program = program;
  // The program is its own first argument, as argv[0]: arguments "-a  b" give program, -a, b.
  cmd.args.push_back(program);
  for (auto& w : core::Fields(args, " \t\n\r\f\v")) cmd.args.push_back(std::move(w));
  return cmd;
}

core::ProcessOptions publisherCommand(const std::string& program, const std::string& args) {
  core::ProcessOptions cmd = taskCommand(program, args);
  cmd.stdinSpec = core::Stdio::Pipe();
  cmd.stdoutSpec = core::Stdio::Pipe();
  cmd.stderrSpec = core::Stdio::Pipe();
  return cmd;
}

std::unique_ptr<TimeLimit> armLimit(TaskInfo& t, const std::shared_ptr<TaskProcess>& p, core::Duration limit,
                                    bool group, std::shared_ptr<std::atomic<bool>> mark, std::int64_t tid,
                                    const std::string& name, const std::string& pgm, bool publisher) {
  if (limit <= core::Duration::zero()) return nullptr;
  TimeLimit::Hooks hooks;
  // Holds the task by reference, so the task must outlive the limit. The flag is set before the
  // lock is taken, so it is up even while another thread holds that lock.
  hooks.fired = [&t, mark] {
    mark->store(true);
    auto lk = t.lockRun();
    ++t.TimeOuts;
    ++t.TotalTimeOuts;
  };
  hooks.failed = [tid, name, pgm, publisher](int sig, const core::Error& e) {
    if (publisher)
      lge(sig == SIGTERM ? "publisherTimeOutSigTermFailure" : "publisherTimeOutKillFailure", "tid", tid, "name", name,
          "pgm2", pgm, "error", e.text());
    else
      lge(sig == SIGTERM ? "commandTimeOutSigTermFailure" : "commandTimeOutKillFailure", "tid", tid, "name", name,
          "pgm1", pgm, "error", e.text());
  };
  return std::make_unique<TimeLimit>(p, limit, group, std::move(hooks));
}

PublisherFeed feedPublisher(RunContext& c, const core::ProcessOptions& cmd, const std::string& pgm2,
                            const std::string& arg2, std::string_view payload, core::Duration limit,
                            std::shared_ptr<std::atomic<bool>> timedOut, const std::function<bool()>& stopped) {
  TaskInfo& t = c.task;
  const std::int64_t tid = c.runNumber;
  PublisherFeed f;
  auto pub = TaskProcess::Start(cmd);
  if (!pub) {
    lge("taskPublisherProgramStartFailure", "tid", tid, "name", t.TaskName, "pgm2", pgm2, "error",
        pub.error().text());
    f.error = pub.error();
    return f;
  }
  std::shared_ptr<TaskProcess> q = *pub;
  {
    auto lk = t.lockRun();
    t.publisherPid = q->pid();
  }
  // Asked once the pid is on record and before the limit is armed, so a stop here leaves no killer
  // behind.
  if (stopped()) {
    f.end = PublisherFeed::End::kStopped;
    return f;
  }
  auto pubLimit = armLimit(t, q, limit, q->pgid() > 0, std::move(timedOut), tid, t.TaskName, pgm2, true);
  lgd("taskWaitingForPublisher", "tid", tid, "name", t.TaskName, "pgm2", pgm2, "arg2", arg2);
  WaitOptions wo;
  wo.input = payload;
  wo.outLimit = kRunOutputLimit;
  wo.errLimit = kRunOutputLimit;
  wo.cancelFd = runThreads().stopFd();
  auto end = q->Wait(wo);
  // Disarmed before the outcome is looked at, so a failed wait does it too. The pointer is null
  // when there is no limit.
  if (pubLimit) pubLimit->Disarm();
  if (!end) {
    f.end = PublisherFeed::End::kWaitFailed;
    f.error = end.error();
    return f;
  }
  // No End value stands for a time-out; the caller reads that from the flag it passed as timedOut.
  f.end = end->cancelled ? PublisherFeed::End::kCancelled : PublisherFeed::End::kEnded;
  f.result = std::move(*end);
  return f;
}

void keepOutputText(TaskInfo& t, const Captured& text, std::string TaskInfo::*last) {
  auto lk = t.lockRun();
  if (last != nullptr) t.keepLastOutput(last, text.data);
  // Newlines plus one, so two words with one newline between them add 2, whether or not a buffer
  // is given.
  t.StdErrCount += std::count(text.data.begin(), text.data.end(), '\n') + 1;
}

}  // namespace xm
