#include "xm/model/xmstatus.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "xm/log/xmlogr.h"
#include "xm/os/xmproc_linux.h"
#include "xm/os/xmutil.h"

namespace xm {

TaskLock xmTiMutex;

namespace {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool isExternal(const TaskInfo& t) { return t.CollectorType == "ext" || t.CollectorType == "zol"; }

// Writes the status without the "Quiesced" rule.
void setStatusDirect(TaskInfo& t, std::string_view status) {
  std::unique_lock<TaskLock> lk(xmTiMutex);
  t.TaskStatus = std::string(status);
  unlockAndYield(lk);
}

// Ends one of the task's processes when the process table still names it;
// the stored pid is cleared either way.
void killOne(TaskInfo& t, std::int64_t TTaskState::*pidField, bool group, logging::Msg killed,
             logging::Msg failed) {
  std::int64_t pid, pgid;
  {
    auto lk = t.lockRun();
    pid = t.*pidField;
    pgid = t.collectorPgid;
  }
  if (pid <= 0) return;
  if (!QueryProcessName(pid).empty()) {
    // A command leads a process group of its own: its whole group is ended.
    auto r = group && pgid > 1 ? KillProcessGroup(pgid) : KillProcess(pid);
    if (r) lgi(3, killed, "tid", getTaskNumber(t), "name", t.TaskName, "pid", pid);
    else lgw(failed, "tid", getTaskNumber(t), "name", t.TaskName, "pid", pid, "error", r.error().text());
  }
  auto lk = t.lockRun();
  t.*pidField = 0;
}

// The kill without its final wake-up; true when it changed the status.
bool killSteps(TaskInfo& t) {
  if (!isExternal(t)) {
    setTaskStatus(t, kQuiesced);
    return true;
  }
  if (getTaskStatus(t) != kActive) return false;
  setTaskStatus(t, kKilled);
  killOne(t, &TTaskState::collectorPid, true, "taskCollectorProcessKilled", "taskCollectorProcessKillFailed");
  std::int64_t pubPid;
  {
    auto lk = t.lockRun();
    pubPid = t.publisherPid;
  }
  if (pubPid > 0) {
    ctlSleep(std::chrono::milliseconds(10), t.canSleepChan);
    killOne(t, &TTaskState::publisherPid, false, "taskPublisherProcessKilled", "taskPublisherProcessKillFailed");
  }
  return true;
}

}  // namespace

std::string getTaskStatus(const TaskInfo& t) {
  std::shared_lock<TaskLock> lk(xmTiMutex);
  std::string s = t.TaskStatus;
  unlockAndYield(lk);
  return s;
}

void setTaskStatus(TaskInfo& t, std::string_view status) {
  std::unique_lock<TaskLock> lk(xmTiMutex);
  if (t.TaskStatus != kQuiesced || status == kStopped) t.TaskStatus = std::string(status);
  unlockAndYield(lk);
}

std::int64_t getTaskNumber(const TaskInfo& t) {
  std::shared_lock<TaskLock> lk(xmTiMutex);
  std::int64_t n = t.taskNum;
  unlockAndYield(lk);
  return n;
}

void setTaskNum(TaskInfo& t, std::int64_t n) {
  std::unique_lock<TaskLock> lk(xmTiMutex);
  t.taskNum = n;
  unlockAndYield(lk);
}

void setTaskPubChan(TaskInfo& t, core::Chan<TPubTaskData> ch) {
  std::unique_lock<TaskLock> lk(xmTiMutex);
  t.indPubChan = std::move(ch);
  unlockAndYield(lk);
}

void killTask(TaskInfo& t) {
  // A task that was only waiting keeps waiting for its time: waking it would
  // start its run at once.
  if (killSteps(t)) ctlWake(t.canSleepChan);
}

void quiesceTask(TaskInfo& t) {
  lgi(3, "taskQuiesced", "tid", getTaskNumber(t), "name", t.TaskName);
  setStatusDirect(t, kQuiesced);
  // A waiting worker ends its cycle now rather than at its next start.
  ctlWake(t.canSleepChan);
}

void disableTask(TaskInfo& t) {
  if (!isExternal(t)) {
    lgi(3, "taskInternalHasBeenDisabled", "tid", getTaskNumber(t), "name", t.TaskName);
    setStatusDirect(t, kDisabled);
    return;
  }
  std::string st = getTaskStatus(t);
  if (oneOf(st, {kActive, kSleeping, kInitiated})) {
    // The status is "Disabled" before a woken run worker looks at it again.
    killSteps(t);
    lgi(3, "taskBusyHasBeenDisabled", "tid", getTaskNumber(t), "name", t.TaskName);
    setStatusDirect(t, kDisabled);
    ctlWake(t.canSleepChan);
  } else if (oneOf(st, {kStopped, kQuiesced})) {
    lgi(3, "taskIdleHasBeenDisabled", "tid", getTaskNumber(t), "name", t.TaskName);
    setStatusDirect(t, kDisabled);
  }
}

void enableTask(TaskInfo& t) {
  std::string st = getTaskStatus(t);
  if (!oneOf(st, {kDisabled, kQuiesced, kLocateFail, kPipeFail, kStartFail, kTaskFail, kRanOnce, kTimedOut, kKilled}))
    return;
  lgi(8, "taskHasBeenEnabled", "tid", getTaskNumber(t), "name", t.TaskName);
  setTaskStatus(t, kStopped);
  auto lk = t.lockRun();
  t.ErrorCount = 0;
}

std::int64_t getTaskNum(Txmanager& m) {
  std::unique_lock<TaskLock> lk(xmTiMutex);
  std::int64_t n = m.NextTaskNumber++;
  unlockAndYield(lk);
  return n;
}

void killTasks(Txmanager& m) {
  for (std::size_t i = 0; i < m.Tasks.size(); ++i) killTask(m.Tasks[i]);
}

void resetTaskStatus(Txmanager& m) {
  for (std::size_t i = 0; i < m.Tasks.size(); ++i) {
    TaskInfo& t = m.Tasks[i];
    std::unique_lock<TaskLock> lk(xmTiMutex);
    if (oneOf(t.TaskStatus, {kRanOnce, kInitiated, kSleeping, kTaskFail, kActive, kStartFail, kLocateFail, kKilled,
                             kPipeFail, kTimedOut, kQuiesced}))
      t.TaskStatus = std::string(t.TaskRunType == "request" ? kHeld : kStopped);
    // Only a request task is ever released from "Held": one saved so and
    // since given another run type would never run again.
    const bool heldAstray = t.TaskStatus == kHeld && t.TaskRunType != "request";
    if (heldAstray) t.TaskStatus = std::string(kStopped);
    const std::int64_t tid = t.taskNum;
    unlockAndYield(lk);
    if (heldAstray) lgw("taskHeldStatusReset", "tid", tid, "name", t.TaskName, "runType", t.TaskRunType);
  }
}

}  // namespace xm
