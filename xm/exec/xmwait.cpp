#include "xm/exec/xmwait.h"

#include <string>

#include "common/core/duration.h"
#include "common/core/timefmt.h"
#include "xm/exec/xmrunctx.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmutil.h"

namespace xm {

namespace {

std::string timeText(const core::Time& t) { return t.Format(core::kRFC3339Nano); }

void setTone(TaskInfo& t, const core::Time& when) {
  auto lk = t.lockRun();
  t.tone = toInstant(when);
}

// The sleep until `target`, with the record naming which kind of wait it is.
void waitUntil(const core::Time& target, const core::WakeChan& wake) {
  core::Time now = agentClock().Now();
  UntilTarget w = untilTarget(target, now);
  static constexpr const char* ids[] = {"waitUntilZToday", "waitUntilZTomorrow", "waitUntilZDateTime"};
  if (w.kind == UntilTarget::Kind::kPassed) return;
  lgd(ids[static_cast<int>(w.kind)], "n", timeText(now), "wt", timeText(w.target), "waitdur",
      core::FormatDuration(w.sleep));
  ctlSleep(w.sleep, wake);
}

void waitForNext(core::Duration d, const core::WakeChan& wake) {
  core::Duration sleep = alignedSleep(agentClock().Now(), d);
  if (sleep > core::Duration::zero()) ctlSleep(sleep, wake);
}

}  // namespace

void waitForExec(TaskInfo& t, std::int64_t tid) {
  TaskInfoEx a = taskAttributes(t);
  const std::string& rt = a.TaskRunType;
  std::int64_t execs;
  {
    auto lk = t.lockRun();
    execs = t.Execs;
  }
  if (rt == "periodic_aligned" || rt == "periodic_aligned_shared") {
    core::Duration d = a.ExeFreq.Duration();
    lgd("alignedWait", "tid", tid, "name", a.TaskName, "alignDur", core::FormatDuration(d));
    core::Time now = agentClock().Now();
    setTone(t, now.Add(alignedSleep(now, d)));
    setTaskStatus(t, kSleeping);
    waitForNext(d, t.canSleepChan);
  } else if (rt == "time" || (rt == "start_time" && execs > 0)) {
    core::Time at = a.ExeFreq.Time();
    lgd("timeWait", "tid", tid, "name", a.TaskName, "untilTime", timeText(at));
    setTone(t, waitTime(at, agentClock().Now()));
    setTaskStatus(t, kSleeping);
    waitUntil(at, t.canSleepChan);
  } else if (rt == "start_time") {
    setTone(t, agentClock().Now());
    lgd("execAtStartTime", "tid", tid, "name", a.TaskName);
  }
}

void waitForNextExec(TaskInfo& t, std::int64_t tid) {
  TaskInfoEx a = taskAttributes(t);
  core::Duration fuzz{0};
  if (u.Xtsfuzz > 0) {
    fuzz = fuzzFor(u.minexecfreq, u.Xtsfuzz, fuzzFraction());
    lgd("fuzzWaitAfter", "tid", tid, "name", a.TaskName, "fuzztm", core::FormatDuration(fuzz));
  }
  const std::string& rt = a.TaskRunType;
  if (rt != "periodic" && rt != "periodic_pipe" && rt != "periodic_shared") return;
  core::Duration freq = a.ExeFreq.Duration();
  core::Duration elapsed;
  {
    auto lk = t.lockRun();
    elapsed = std::chrono::duration_cast<core::Duration>(t.taskStopTime - t.taskStartTime);
  }
  // A clock that went back makes the run look negative: count it as none.
  if (elapsed < core::Duration::zero()) elapsed = core::Duration::zero();
  lgd("taskElapsedTime", "tid", tid, "name", a.TaskName, "elapsedTime", core::FormatDuration(elapsed), "exeFreq",
      core::FormatDuration(freq));
  core::Time now = agentClock().Now();
  if (elapsed < freq) {
    core::Duration sleep = fuzz + (freq - elapsed);
    setTone(t, now.Add(sleep));
    setTaskStatus(t, kSleeping);
    lgd("taskSleeping", "tid", tid, "name", a.TaskName, "sleepDur", core::FormatDuration(sleep));
    ctlSleep(sleep, t.canSleepChan);
  } else {
    setTone(t, now);
  }
}

void waitStartSpacing(TaskInfo& t, std::int64_t tid) {
  if (u.Xnowait) return;
  Instant last;
  {
    auto lk = t.lockRun();
    last = t.taskStartTime;
  }
  if (last == Instant{}) return;
  core::Duration since =
      std::chrono::duration_cast<core::Duration>(toInstant(agentClock().Now()) - last);
  if (since < core::Duration::zero()) since = core::Duration::zero();  // the clock went back
  if (since >= u.minexecfreq) return;
  core::Duration sleep = u.minexecfreq - since;
  lgd("taskSleeping", "tid", tid, "name", t.TaskName, "sleepDur", core::FormatDuration(sleep));
  ctlSleep(sleep, t.canSleepChan);
}

}  // namespace xm
