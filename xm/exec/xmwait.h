// The waits of a task's run cycle: before a run (the task's start time) and
// after it (the rest of its period). Every wait sleeps through ctlSleepOn on
// the task's wake-up queue, so a kill, a quiesce or a disable that takes the
// task out of scheduling, or the end of the scheduling cycle, cuts it short;
// any other wake-up leaves the task waiting for its time. -Xnowait removes
// every wait; the clock they read is the agent's clock (xmutil.h), which
// tests replace.
#pragma once

#include <cstdint>

#include "xm/model/xmtask.h"

namespace xm {

// The pre-run wait: "periodic_aligned" and "periodic_aligned_shared" wait for
// the next aligned instant of their frequency, "time" (and "start_time" once
// the task has run) for the next occurrence of its time; the other run types
// do not wait. Sets the status "Sleeping" before it sleeps and `tone` always.
// `tid` is the run number the records carry.
void waitForExec(TaskInfo& t, std::int64_t tid);

// The post-run wait: for "periodic", "periodic_pipe" and "periodic_shared"
// the frequency minus the run's time (from taskStartTime to taskStopTime,
// counted as 0 when the clock went back), plus the random start-time
// variation; no wait when the run took the whole frequency.
void waitForNextExec(TaskInfo& t, std::int64_t tid);

// Holds a start back until -minexecfreq has passed since the previous run
// began (taskStartTime), so no schedule or error loop can start a task
// faster than that (none under -Xnowait).
void waitStartSpacing(TaskInfo& t, std::int64_t tid);

}  // namespace xm
