// Process control of the agent's task processes (Linux).
#pragma once

#include <cstdint>
#include <string>

#include "common/core/result.h"

namespace xm {

// True while /proc/<pid> exists.
bool existPid(std::int64_t pid);

// The process's command name from /proc/<pid>/stat; "" when the process is
// gone or its entry cannot be read.
std::string QueryProcessName(std::int64_t pid);

// When the process exists, starts a thread of its own that sends SIGTERM,
// waits 2 seconds and sends SIGKILL if the process still exists; returns at
// once without error. A pid of 1 or less and the agent's own pid are never
// signalled.
core::Result<void> KillProcess(std::int64_t pid);

// The same for every process of a process group. A group id of 1 or less,
// and the agent's own process or group, are never signalled.
core::Result<void> KillProcessGroup(std::int64_t pgid);

}  // namespace xm
