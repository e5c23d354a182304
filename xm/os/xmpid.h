// The agent's pid file and the signalling operations of the task runs
// (Linux). Through the pid file a new run cycle of the agent ends the
// children its last cycle left behind, and a second agent finds that one is
// already at work.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "common/core/result.h"

namespace xm {

// KIV_PIDFILE when set and not empty; else, in the working directory (or
// the system's temporary directory when the working directory cannot be
// found), "zol-ops-agent.pid", or "zol-ops-agent-<name>.pid" when -name is
// not the default, so agents of different names never share one.
std::string pidFilePath();

// Reads the pid recorded in the pid file. When it names another live
// process with this process's name (an agent at work), logs that and
// returns the error without touching anything: the caller must not start.
// When it is this process (a new run cycle), ends this process's direct
// children that belong to this user, each by its own pid with KillProcess.
// Then records this process's pid (decimal, no line end, mode 0644). The
// file is used only when it is a regular file owned by this user, never
// through a symbolic link, and a recorded pid of 1 or less is never used.
// Every other failure is only logged.
core::Result<void> resetPidFile();

// pid -> parent pid of every process, from /proc.
core::Result<std::map<std::int64_t, std::int64_t>> getParentPidMap();

// The process group of a started command's process; 0 and the error when it
// cannot be read.
core::Result<std::int64_t> getCmdPgid(std::int64_t pid);

// SIGTERM or SIGKILL to every process of a group, or to one process. Each
// returns the error of the system call. Process groups and pids of 1 or
// less, and this process and its own group, are refused (error) and never
// signalled.
core::Result<void> termPgid(std::int64_t pgid);
core::Result<void> killPgid(std::int64_t pgid);
core::Result<void> termPid(std::int64_t pid);
core::Result<void> killPid(std::int64_t pid);

}  // namespace xm
