/*
 * Reads and changes task statuses under xmTiMutex and ends the processes of external tasks. Kill,
 * disable and enable are chains of short locked steps, so a status can change between two of them,
 * and no lock is held while a process is being ended. Process ids and the error count are handled
 * under the task's own run lock instead. Kill and the busy case of disable finish by waking
 * whoever sleeps on canSleepChan.
 */
#include "xm/xmstatus.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>

#include "xm/xmlogr.h"
#include "xm/xmmanager.h"
#include "xm/xmproc_linux.h"
#include "xm/xmtask.h"
#include "xm/xmutil.h"

namespace xm {

std::shared_mutex xmTiMutex;

namespace {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Only these collector types have processes to end; for other tasks, kill and disable change
// nothing but the status.
bool isExternal(const TaskInfo& t) { return t.CollectorType == "ext" || t.CollectorType == "zol"; }

// Writes the status without the "Quiesced" rule.
void setStatusDirect(TaskInfo& t, std::string_view status) {
  std::unique_lock<std::shared_mutex> lk(xmTiMutex);
  t.TaskStatus = std::string(status);
  unlockAndYield(lk);
}

// Ends one of the task's processes when the process table still names it;
// the stored pid is cleared either way.
void killOne(TaskInfo& t, std::int64_t TTaskState::*pidField, bool group, logging::Msg killed,
             logging::Msg failed) {
  // Both ids are copied under the run lock, which is released before the process table is read or
  // a process is ended.
  std::int64_t pid, pgid;
  {
    auto lk = t.lockRun();
    pid = t.*pidField;
    pgid = t.collectorPgid;
  }
  if (pid <= 0) return;
  // An empty name means the process is gone, so nothing is ended. A group id of 1 or less falls
  // back to ending the single process.
  if (!QueryProcessName(pid).empty()) {
    // A command leads a process group of its own: its whole group is ended.
    auto r = group && pgid > 1 ? KillProcessGroup(pgid) : KillProcess(pid);
    if (r) lgi(3, killed, "tid", t.getTaskNumber(), "name", t.TaskName, "pid", pid);
    else lgw(failed, "tid", t.getTaskNumber(), "name", t.TaskName, "pid", pid, "error", r.error().text());
  }
  auto lk = t.lockRun();
  t.*pidField = 0;
}

// The kill without its final wake-up.
void killSteps(TaskInfo& t) {
  if (!isExternal(t)) {
    t.setTaskStatus(kQuiesced);
    return;
  }
  // A task that is not active keeps its status here; a sleeping one is merely woken by killTask.
  if (t.getTaskStatus() != kActive) return;
  // The status changes before any process is ended, so code that reacts to the collector's end no
  // longer reads "Active".
  t.setTaskStatus(kKilled);
  killOne(t, &TTaskState::collectorPid, true, "taskCollectorProcessKilled", "taskCollectorProcessKillFailed");
  std::int64_t pubPid;
  {
    auto lk = t.lockRun();
    pubPid = t.publisherPid;
  }
  if (pubPid > 0) {
    // Leaves a short gap between ending the collector and ending the publisher; ctlSleep skips it
    // when Xnowait is set.
    ctlSleep(std::chrono::milliseconds(10), t.canSleepChan);
    killOne(t, &TTaskState::publisherPid, false, "taskPublisherProcessKilled", "taskPublisherProcessKillFailed");
  }
}

}  // namespace

std::string TaskInfo::getTaskStatus() const {
  std::shared_lock<std::shared_mutex> lk(xmTiMutex);
  std::string s = TaskStatus;
  unlockAndYield(lk);
  return s;
}

void TaskInfo::setTaskStatus(std::string_view status) {
  std::unique_lock<std::shared_mutex> lk(xmTiMutex);
  // "Quiesced" yields only to "Stopped": a quiesced task set to "Killed" stays "Quiesced".
  if (TaskStatus != kQuiesced || status == kStopped) TaskStatus = std::string(status);
  unlockAndYield(lk);
}

std::int64_t TaskInfo::getTaskNumber() const {
  std::shared_lock<std::shared_mutex> lk(xmTiMutex);
  std::int64_t n = taskNum;
  unlockAndYield(lk);
  return n;
}

void TaskInfo::setTaskNum(std::int64_t n) {
  std::unique_lock<std::shared_mutex> lk(xmTiMutex);
  taskNum = n;
  unlockAndYield(lk);
}

void TaskInfo::setTaskPubChan(core::Chan<TPubTaskData> ch) {
  std::unique_lock<std::shared_mutex> lk(xmTiMutex);
  indPubChan = std::move(ch);
  unlockAndYield(lk);
}

void TaskInfo::killTask() {
  killSteps(*this);
  ctlWake(canSleepChan);
}

void TaskInfo::quiesceTask() {
  // getTaskNumber takes xmTiMutex itself, so the message is written before the lock is taken for
  // the status.
  lgi(3, "taskQuiesced", "tid", getTaskNumber(), "name", TaskName);
  setStatusDirect(*this, kQuiesced);
}

void TaskInfo::disableTask() {
  if (!isExternal(*this)) {
    lgi(3, "taskInternalHasBeenDisabled", "tid", getTaskNumber(), "name", TaskName);
    setStatusDirect(*this, kDisabled);
    return;
  }
  // External tasks in a status named in neither list below, such as "Held" or "RanOnce", are left
  // as they are.
  std::string st = getTaskStatus();
  if (oneOf(st, {kActive, kSleeping, kInitiated})) {
    // The status is "Disabled" before a woken run worker looks at it again.
    killSteps(*this);
    lgi(3, "taskBusyHasBeenDisabled", "tid", getTaskNumber(), "name", TaskName);
    setStatusDirect(*this, kDisabled);
    ctlWake(canSleepChan);
  } else if (oneOf(st, {kStopped, kQuiesced})) {
    lgi(3, "taskIdleHasBeenDisabled", "tid", getTaskNumber(), "name", TaskName);
    // Set directly because setTaskStatus would keep a quiesced task "Quiesced".
    setStatusDirect(*this, kDisabled);
  }
}

void TaskInfo::enableTask() {
  std::string st = getTaskStatus();
  if (!oneOf(st, {kDisabled, kQuiesced, kLocateFail, kPipeFail, kStartFail, kTaskFail, kRanOnce, kTimedOut, kKilled}))
    return;
  lgi(8, "taskHasBeenEnabled", "tid", getTaskNumber(), "name", TaskName);
  // "Stopped" is the one status that setTaskStatus accepts for a quiesced task, so enabling also
  // ends a quiesce.
  setTaskStatus(kStopped);
  auto lk = lockRun();
  ErrorCount = 0;
}

std::int64_t Txmanager::getTaskNum() {
  std::unique_lock<std::shared_mutex> lk(xmTiMutex);
  // Reading and advancing under the write lock keeps numbers distinct: with 5 stored, the caller
  // gets 5 and 6 remains.
  std::int64_t n = NextTaskNumber++;
  unlockAndYield(lk);
  return n;
}

void Txmanager::killTasks() {
  for (std::size_t i = 0; i < Tasks.size(); ++i) Tasks[i].killTask();
}

void Txmanager::resetTaskStatus() {
  for (std::size_t i = 0; i < Tasks.size(); ++i) {
    TaskInfo& t = Tasks[i];
    std::unique_lock<std::shared_mutex> lk(xmTiMutex);
    // The field is used directly because getTaskStatus would lock the same mutex again. "Stopped",
    // "Held" and "Disabled" tasks are not touched, so a disabled task stays disabled.
    if (oneOf(t.TaskStatus, {kRanOnce, kInitiated, kSleeping, kTaskFail, kActive, kStartFail, kLocateFail, kKilled,
                             kPipeFail, kTimedOut, kQuiesced}))
      t.TaskStatus = std::string(t.TaskRunType == "request" ? kHeld : kStopped);
    unlockAndYield(lk);
  }
}

}  // namespace xm
