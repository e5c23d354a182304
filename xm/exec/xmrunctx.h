// One run cycle of one task as the scheduler hands it to a run worker, and
// the steps every executor shares: the completion record, the status
// checkpoints, the end of the scheduling cycle, the recovery from a fault.
//
// Contract of an executor (`RunExecutor`): it runs on the run worker's own
// thread, writes the task's run state under the task's run-state lock and
// its status through setTaskStatus, and ends by sending exactly one
// completion record with sendCompletion, after it has set the task's final
// status. When the scheduling cycle ends (cycleEnded) it stops at its next
// step without starting anything; its record is then dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/channel.h"
#include "common/core/duration.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"
#include "xm/os/xmstack.h"
#include "xm/os/xmthreads.h"

namespace xm {

struct RunContext {
  TaskInfo& task;            // in the manager's list, which never moves it
  Txmanager& m;
  std::int64_t position;     // the task's position in the list
  std::int64_t runNumber;    // the tid of every record of the run
  core::Chan<bkmsg> done;    // this cycle's completion queue
  core::WakeChan wake;       // the task's wake-up queue
  const StopSignal& stop;    // requested when the scheduling cycle ends
  bool sent = false;         // the completion record was taken
  // The run worker keeps the record until the executor returns, so that it
  // can start the task's next cycle itself instead of waking the loop.
  bool hold = false;
  std::optional<bkmsg> held{};  // the record kept
};

using RunExecutor = void (*)(RunContext&);

// The task's persisted attributes, copied under the read side of xmTiMutex
// (the console edits them under its write side).
TaskInfoEx taskAttributes(const TaskInfo& t);
// The same copied into `into`, in place (no copy returned and moved in,
// which would move every text of the attributes once more).
void copyTaskAttributes(const TaskInfo& t, TaskInfoEx& into);
// Sets errorAction under the write side of xmTiMutex.
void setErrorAction(TaskInfo& t, std::string_view action);

// Sends the run's one completion record (or keeps it for the worker, see
// RunContext::hold); false when the cycle is over and nobody takes it any
// more.
bool sendCompletion(RunContext& c, const bkmsg& record);

// True once the scheduling cycle of the run has ended: start nothing more.
bool cycleEnded(const RunContext& c);

// A status checkpoint: the status when it is "Killed", "Quiesced" or
// "Disabled" (a scheduler command came meanwhile), else "".
std::string stoppedStatus(const TaskInfo& t);
// The checkpoint as the executors use it: true when the run ends there,
// its status unchanged. When the task is stopped it sends a record with
// that status and the position; when the scheduling cycle has ended it
// sends nothing (nobody takes records of an ended cycle).
bool statusCheckpoint(RunContext& c);
// statusCheckpoint and the status change that follows it in one take of
// xmTiMutex: true when the run ends there, else `status` is set. With
// `next`, a task that names a follow-on task ("next_task") gets its name in
// *next and keeps its status for the caller to set after the release.
bool checkpointThenSet(RunContext& c, std::string_view status, std::string* next = nullptr);

// The recovery of a run that ended by a fault: error record taskFailure,
// the stack trace on standard error, errorAction "cancel", the error exit
// "TaskFail" and its record.
void runRecovery(RunContext& c, std::string_view fault);

// Instants of the run state from and to the agent clock's time.
Instant toInstant(const core::Time& t);
// The agent clock's time as an instant of the run state.
Instant nowInstant();
// `from` moved on by `d`, held at the limits of an instant (as the times of
// the agent clock are when they become instants).
Instant later(Instant from, core::Duration d);
core::Time fromInstant(Instant i);

}  // namespace xm
