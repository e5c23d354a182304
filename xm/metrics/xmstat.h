// The agent's activity as a metric payload: its tasks counted by status
// and its memory figures, one measurement of resource type "agentStatus".
#pragma once

#include <string>

#include "common/core/result.h"
#include "xm/metrics/xmsmetrics.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// Refreshes the memory figures, recounts the tasks into the manager's task
// counts and tasksTotal, and writes the payload of the agent's builder
// into the buffer. The task record is not read.
core::Result<void> sampleTaskMetrics(Txmanager& m, TaskInfo* task, std::string* buffer);

// The same with a builder of the caller's.
core::Result<void> sampleTaskMetrics(Txmanager& m, TXmMetrics& builder, std::string* buffer);

}  // namespace xm
