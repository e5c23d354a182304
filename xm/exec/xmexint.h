// The agent's internal tasks: commands beginning with "@" that run inside
// the agent instead of as a child process. The run writes the task's
// payload into a buffer in memory and hands it to the task's publisher
// command, as the buffered run does with a collector's output; a payload
// the publisher did not take is spooled.
//
//   "@sampleTaskMetrics"  the agent's activity (agentStatus metric payload)
//   "@sampleTaskStats"    the tasks' statistics (taskStatus metric payload)
//   "@flushTasks"         saves the task state; no payload
//
// The command is compared whole and case-sensitively. A run ends with one of
// three end texts: "exit status 0 publisher exit status 0" (completed),
// "exit status 1 publisher exit status 1" (stopped at a status checkpoint)
// or "exit status 3 publisher exit status 3" (no such internal command),
// whatever the publisher's own end was: the publisher's failures show in the
// task's counters and records, not in its status.
#pragma once

#include <string>

#include "common/core/result.h"
#include "xm/exec/xmrunctx.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// The run cycle of an internal task; ends by sending exactly one completion
// record (none when the scheduling cycle ended first).
void execIntTask(RunContext& c);

// What the publisher step ended with: "LocateFail" or "StartFail" with the
// error, "TaskFail" after a fault, the task's status when there was nothing
// to publish to or the task was stopped meanwhile, else "".
struct PubStepEnd {
  std::string status;
  core::Error error;
};

// The publisher step: starts the task's publisher command (unless its
// publisherType is "none") with `payload` as its standard input under the
// task's time limit, waits for it, counts its times and errors, spools
// `spoolCopy` when it did not succeed and keeps what it wrote.
PubStepEnd expub(RunContext& c, const std::string& payload, std::string& spoolCopy);

// The internal task "flushTasks": saves the state files only. Logs
// flushTaskList on failure and flushedTaskList always; returns the error.
core::Result<void> flushTasks(Txmanager& m, TaskInfo* task, std::string* payload);

}  // namespace xm
