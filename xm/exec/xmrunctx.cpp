/*
 * Gives run executors their shared steps: locked access to a task's attributes, stop checkpoints,
 * the completion record and clock conversions. A checkpoint that finds the task stopped and the
 * recovery from a fault both end in sendCompletion, which keeps the record in the RunContext or
 * sends it on the cycle's queue. The sent flag it leaves there tells the run worker whether a
 * record is still owed.
 */
#include "xm/exec/xmrunctx.h"

#include <unistd.h>

#include <mutex>
#include <shared_mutex>

#include "xm/exec/xmexec.h"
#include "xm/log/xmlogr.h"
#include "xm/model/xmstatus.h"
#include "xm/os/xmutil.h"

namespace xm {

TaskInfoEx taskAttributes(const TaskInfo& t) {
  std::shared_lock<TaskLock> lk(xmTiMutex);
  // The returned copy is complete before lk is destroyed, so the caller gets one consistent set of
  // attributes.
  return static_cast<const TaskInfoEx&>(t);
}

void copyTaskAttributes(const TaskInfo& t, TaskInfoEx& into) {
  std::shared_lock<TaskLock> lk(xmTiMutex);
  into = static_cast<const TaskInfoEx&>(t);
}

void setErrorAction(TaskInfo& t, std::string_view action) {
  std::unique_lock<TaskLock> lk(xmTiMutex);
  t.ErrorAction = std::string(action);
  unlockAndYield(lk);
}

bool sendCompletion(RunContext& c, const bkmsg& record) {
  if (c.hold) {
    // A second record (a fault after the first) goes out as it always did:
    // the first to the loop at once, the last kept.
    if (c.held) (void)c.done.Send(*c.held);
    c.held = record;
    // Counts as sent although nothing is queued yet: runCycle tests this flag and would otherwise
    // add a second record.
    c.sent = true;
    return true;
  }
  // The loop closes its completion queue when it ends, so a record of an
  // old cycle never blocks its worker.
  c.sent = c.done.Send(record);
  return c.sent;
}

bool cycleEnded(const RunContext& c) { return c.stop.requested(); }

std::string stoppedStatus(const TaskInfo& t) {
  std::string s = getTaskStatus(t);
  if (s == kKilled || s == kQuiesced || s == kDisabled) return s;
  return "";
}

bool statusCheckpoint(RunContext& c) {
  if (cycleEnded(c)) return true;
  std::string s = stoppedStatus(c.task);
  if (s.empty()) return false;
  sendCompletion(c, bkmsg{s, c.position});
  return true;
}

bool checkpointThenSet(RunContext& c, std::string_view status, std::string* next) {
  if (cycleEnded(c)) return true;
  // A copy, because s below refers to the guarded field and the record is sent only after the lock
  // is released.
  std::string stopped;
  {
    // One hold covers both test and write, so a "Killed" set under this lock cannot slip in
    // between and be overwritten.
    std::unique_lock<TaskLock> lk(xmTiMutex);
    const std::string& s = c.task.TaskStatus;
    if (s == kKilled || s == kQuiesced || s == kDisabled) {
      stopped = s;
    } else {
      if (next != nullptr) *next = c.task.getNextTaskName();
      // Not "Quiesced" here, so the status machine lets any change through.
      if (next == nullptr || next->empty()) c.task.TaskStatus = std::string(status);
    }
    unlockAndYield(lk);
  }
  if (stopped.empty()) return false;
  sendCompletion(c, bkmsg{std::move(stopped), c.position});
  return true;
}

void runRecovery(RunContext& c, std::string_view fault) {
  lge("taskFailure", "tid", c.runNumber, "name", c.task.TaskName, "error", std::string(fault));
  writeStackTrace();
  setErrorAction(c.task, "cancel");
  sendCompletion(c, errorExit(c.task, "TaskFail", c.position, c.m));
}

Instant toInstant(const core::Time& t) {
  return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(t.UnixNano())));
}

Instant nowInstant() {
  return Instant(std::chrono::duration_cast<Instant::duration>(std::chrono::nanoseconds(agentClock().NowUnixNano())));
}

Instant later(Instant from, core::Duration d) {
  const auto step = std::chrono::duration_cast<Instant::duration>(d).count();
  Instant::rep sum = 0;
  // The sum can overflow only in the direction of the step, so the step's sign picks the limit: 10
  // ticks added to max() - 5 give max().
  if (__builtin_add_overflow(from.time_since_epoch().count(), step, &sum))
    return step > 0 ? Instant::max() : Instant::min();
  return Instant(Instant::duration(sum));
}

core::Time fromInstant(Instant i) {
  return core::Time::FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(i.time_since_epoch()).count());
}

}  // namespace xm
