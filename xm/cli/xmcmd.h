// The task-list sub-commands of zol-ops-agent: list, query, verify, copy,
// export, import, init and generate. Each works on
// the manager record, moves task lists between the JSON, XML and CONF files
// (form chosen by extension) and the Consul store, logs through the agent's
// logger and returns the process's exit code: 0, 2 for a missing -tasks
// file of export or import, 3 after a load, save or target-file failure.
//
// `tasksFile` is -tasks, `otherFile` -Xotasks, `base` the Consul base key in
// use and `cslAccess` whether the Consul client could be created. -force,
// -verbose and -name are read from the option record.
#pragma once

#include <string_view>

#include "xm/model/xmmanager.h"
#include "xm/store/xmtasklist.h"

namespace xm {

// Loads the list, prints every task on standard error and verifies it.
// 3 when it cannot be loaded or is empty; else 0 whatever the verification.
int listTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess);

// Loads the list and prints the manager's attributes on standard error, one
// "label: value " line each (8 lines, 15 with -verbose). `cfgFile` is the
// configuration file in use ("" when none).
int queryServerAttr(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess,
                    std::string_view cfgFile);

// Loads and verifies the list: 3 when it cannot be loaded or the result is
// above 1 (errors), else 0.
int verifyTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess);

// Without Consul: file to file (form of the target's extension). With
// Consul and exactly one of the files: file to Consul, or Consul to file.
// An existing target file is replaced only with -force.
int copyTaskList(Txmanager& m, std::string_view tasksFile, std::string_view otherFile, std::string_view base,
                 bool cslAccess);

// Consul to the tasks file (needs Consul; 2 without a tasks file).
int exportTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess);

// The tasks file to Consul, replacing the stored tasks (needs Consul; 2
// without a tasks file).
int importTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool cslAccess);

// The target-file check of every writing sub-command: without -force, a
// target whose final name (see taskListFileName) the file system does not
// report as absent is refused with taskListFileAlreadyExistsUseForce. True
// when refused.
bool refuseExistingTarget(std::string_view fileName);

// The init and generate sub-commands. With Consul access: refuses (exit 3)
// when a task list exists in Consul for -name, unless -force; else writes the
// default list into Consul. Without: writes it to -tasks, or to
// "zol-ops-agent-tasks.json" in the working directory. Returns the exit code.
int initTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool consulAccess);

// Appends the default tasks of -role to the manager's list, saves it to the
// target, lists it with -verbose and verifies it. Refuses an existing file
// without -force. 0, or 3 after its error message.
int generate(Txmanager& m, const TaskListSource& target);

}  // namespace xm
