// The agent's internal tasks: commands beginning with "@" that run inside
// the agent instead of as a child process.
#pragma once

#include <string>

#include "common/core/result.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// The internal task "flushTasks": saves the state files only. Logs
// flushTaskList on failure and flushedTaskList always; returns the error.
core::Result<void> flushTasks(Txmanager& m, TaskInfo* task, std::string* payload);

}  // namespace xm
