// The tasks' run statistics as a metric payload: one measurement of
// resource type "taskStatus" per task, in list order.
#pragma once

#include <string>

#include "common/core/result.h"
#include "xm/metrics/xmsmetrics.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// Writes the payload of the agent's task builder into the buffer; with no
// task the error "No tasks defined" and the buffer unchanged. The task
// record is not read.
core::Result<void> sampleTasks(Txmanager& m, TaskInfo* task, std::string* buffer);

// The same with a builder of the caller's.
core::Result<void> sampleTasks(Txmanager& m, TXmMetrics& builder, std::string* buffer);

}  // namespace xm
