// Verification of task records: each finding logged, the result 0 (no
// finding), 1 (warnings only) or 2 (at least one error).
#pragma once

#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// Checks and normalises one task (a run-once or on-request task loses its
// frequency and limit; a frequency outside -minexecfreq..-maxexecfreq is
// moved into that range).
int verifyTask(TaskInfo& t);
// The largest result of the tasks, each checked on a copy (only a clamped
// frequency is kept in the list); 0 for an empty list.
int verifyTasks(Txmanager& m);

}  // namespace xm
