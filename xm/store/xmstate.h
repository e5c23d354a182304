// The agent's state directory below -spoolpath: the next run number and,
// per task, its status, its non-persistent flag and its counters, kept
// across restarts. Every operation does nothing without -spoolpath; every
// failure is logged and none reaches the caller.
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"
#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// {spool}/{name}, with "zol-ops-agent" for an empty -name.
std::string stateAgentDir();
// {spool}/{name}/state.
std::string stateDir();

// Refuses a name that cannot be one element of a path: empty, ".", "..",
// or holding "/" or NUL.
core::Result<void> checkStateName(std::string_view name);

// Decodes the bytes of one state record as reloadState does, as a base and
// as a task record: the first error, or success when both forms read.
core::Result<void> checkStateRecord(std::string_view bytes);

// Removes the state directory (-Xclean); the rest of the agent directory
// (spooled payloads, working directories) stays.
void cleanState(Txmanager& m);
// Restores the base record and every task's state; creates the state
// directory (and restores nothing) when it is missing.
void reloadState(Txmanager& m);
// Saves the base record and every task's state. Takes xmTiMutex (and each
// task's run-state lock) itself for the snapshot; call it without either.
void saveState(Txmanager& m);

// One task's state from / into the file.
void reloadTaskState(TaskInfo& t, const std::string& file);
void saveTaskState(const TaskInfo& t, const std::string& file);

}  // namespace xm
