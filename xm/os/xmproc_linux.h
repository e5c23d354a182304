// Process control of the agent's task processes (Linux).
#pragma once

#include <cstdint>
#include <string>

#include "common/core/duration.h"
#include "common/core/result.h"
#include "xm/os/xmthreads.h"

namespace xm {

// True while /proc/<pid> exists.
bool existPid(std::int64_t pid);

// The process's command name from /proc/<pid>/stat; "" when the process is
// gone or its entry cannot be read.
std::string QueryProcessName(std::int64_t pid);

// How long a killed process has between SIGTERM and SIGKILL.
inline constexpr auto kKillGrace = std::chrono::seconds(2);

// When the process exists, starts a thread under `owner` that sends
// SIGTERM, waits the grace time (cut short by a stop request of the owner)
// and sends SIGKILL if the process still exists; returns at once without
// error. A pid of 1 or less and the agent's own pid are never signalled.
core::Result<void> KillProcess(std::int64_t pid, Threads& owner = agentThreads(), core::Duration grace = kKillGrace);

// The same for every process of a process group. A group id of 1 or less,
// and the agent's own process or group, are never signalled.
core::Result<void> KillProcessGroup(std::int64_t pgid, Threads& owner = agentThreads(),
                                    core::Duration grace = kKillGrace);

}  // namespace xm
