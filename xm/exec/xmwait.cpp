#include "xm/exec/xmwait.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/core/duration.h"
#include "common/core/timefmt.h"
#include "xm/exec/xmrunctx.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmthreads.h"
#include "xm/os/xmutil.h"

namespace xm {

namespace {

std::string timeText(const core::Time& t) { return t.Format(core::kRFC3339Nano); }

void setTone(TaskInfo& t, Instant when) {
  auto lk = t.lockRun();
  t.tone = when;
}

// Sleeps `d` on the task's wake-up queue. A wake-up ends the wait only when
// the task was taken out of scheduling (killed, quiesced, disabled) or the
// cycle ends; any other one (a kill of a task that was only waiting) leaves
// the task waiting for its time.
void sleepFor(const TaskInfo& t, core::Duration d) {
  const Instant target = later(nowInstant(), d);
  for (;;) {
    ctlSleepOn(d, t.canSleepChan);
    if (u.Xnowait || runThreads().stopRequested()) return;
    // A sleep that ran its length ends either way: the status is read only
    // for one cut short, and the caller looks at it next in any case.
    d = std::chrono::duration_cast<core::Duration>(target - nowInstant());
    if (d <= core::Duration::zero() || !stoppedStatus(t).empty()) return;
  }
}

// What a wait needs of the task's attributes, read in one take without
// copying the rest.
struct Schedule {
  std::string name, runType;
  TaskTime freq;
};

Schedule scheduleOf(const TaskInfo& t) {
  std::shared_lock<TaskLock> lk(xmTiMutex);
  return Schedule{t.TaskName, t.TaskRunType, t.ExeFreq};
}

// The sleep until `target`, with the record naming which kind of wait it is.
void waitUntil(const core::Time& target, const TaskInfo& t) {
  core::Time now = agentClock().Now();
  UntilTarget w = untilTarget(target, now);
  static constexpr const char* ids[] = {"waitUntilZToday", "waitUntilZTomorrow", "waitUntilZDateTime"};
  if (w.kind == UntilTarget::Kind::kPassed) return;
  lgdWith(ids[static_cast<int>(w.kind)], [&] {
    return lgdetail::params("n", timeText(now), "wt", timeText(w.target), "waitdur", core::FormatDuration(w.sleep));
  });
  sleepFor(t, w.sleep);
}

void waitForNext(core::Duration d, const TaskInfo& t) {
  core::Duration sleep = alignedSleep(agentClock().Now(), d);
  if (sleep > core::Duration::zero()) sleepFor(t, sleep);
}

}  // namespace

void waitForExec(TaskInfo& t, std::int64_t tid) {
  const Schedule a = scheduleOf(t);
  const std::string& rt = a.runType;
  // The run count matters to a start-time task only.
  auto ranBefore = [&t] {
    auto lk = t.lockRun();
    return t.Execs > 0;
  };
  if (rt == "periodic_aligned" || rt == "periodic_aligned_shared") {
    core::Duration d = a.freq.Duration();
    lgdWith("alignedWait", [&] { return lgdetail::params("tid", tid, "name", a.name, "alignDur", core::FormatDuration(d)); });
    core::Time now = agentClock().Now();
    setTone(t, toInstant(now.Add(alignedSleep(now, d))));
    setTaskStatus(t, kSleeping);
    waitForNext(d, t);
  } else if (rt == "time" || (rt == "start_time" && ranBefore())) {
    core::Time at = a.freq.Time();
    lgdWith("timeWait", [&] { return lgdetail::params("tid", tid, "name", a.name, "untilTime", timeText(at)); });
    setTone(t, toInstant(waitTime(at, agentClock().Now())));
    setTaskStatus(t, kSleeping);
    waitUntil(at, t);
  } else if (rt == "start_time") {
    setTone(t, nowInstant());
    lgd("execAtStartTime", "tid", tid, "name", a.name);
  }
}

void waitForNextExec(TaskInfo& t, std::int64_t tid) {
  const Schedule a = scheduleOf(t);
  core::Duration fuzz{0};
  if (u.Xtsfuzz > 0) {
    fuzz = fuzzFor(u.minexecfreq, u.Xtsfuzz, fuzzFraction());
    lgdWith("fuzzWaitAfter", [&] { return lgdetail::params("tid", tid, "name", a.name, "fuzztm", core::FormatDuration(fuzz)); });
  }
  const std::string& rt = a.runType;
  if (rt != "periodic" && rt != "periodic_pipe" && rt != "periodic_shared") return;
  const core::Duration freq = a.freq.Duration();
  // The run's length read and the next run's time set in one take of the
  // task lock.
  core::Duration elapsed, sleep{0};
  {
    auto lk = t.lockRun();
    elapsed = std::chrono::duration_cast<core::Duration>(t.taskStopTime - t.taskStartTime);
    // A clock that went back makes the run look negative: count it as none.
    if (elapsed < core::Duration::zero()) elapsed = core::Duration::zero();
    const Instant now = nowInstant();
    if (elapsed < freq) sleep = fuzz + (freq - elapsed);
    t.tone = later(now, sleep);
  }
  lgdWith("taskElapsedTime", [&] {
    return lgdetail::params("tid", tid, "name", a.name, "elapsedTime", core::FormatDuration(elapsed), "exeFreq",
                            core::FormatDuration(freq));
  });
  if (elapsed < freq) {
    setTaskStatus(t, kSleeping);
    lgdWith("taskSleeping", [&] { return lgdetail::params("tid", tid, "name", a.name, "sleepDur", core::FormatDuration(sleep)); });
    sleepFor(t, sleep);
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
      std::chrono::duration_cast<core::Duration>(nowInstant() - last);
  if (since < core::Duration::zero()) since = core::Duration::zero();  // the clock went back
  if (since >= u.minexecfreq) return;
  core::Duration sleep = u.minexecfreq - since;
  lgdWith("taskSleeping", [&] { return lgdetail::params("tid", tid, "name", t.TaskName, "sleepDur", core::FormatDuration(sleep)); });
  sleepFor(t, sleep);
}

}  // namespace xm
