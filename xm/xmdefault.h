// The agent's built-in default task list: 32 tasks, each with the set of
// roles it belongs to, and the init/generate sub-command that writes the
// tasks of one role to a task-list file or to the Consul task-list store.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "xm/xmmanager.h"
#include "xm/xmoptions.h"
#include "xm/xmtask.h"

namespace xm {

// One default task and its role words ("ALL IOT ETL LOCAL NUVA TEST").
struct DefaultTask {
  TaskInfo task;
  std::string_view roles;
};

// The 32 default tasks in the order they are added to a list, each
// completed with its defaults and with status "Stopped".
std::vector<DefaultTask> defaultTasks();

// The init and generate sub-commands. With Consul access: refuses (exit 3)
// when a task list exists in Consul for -name, unless -force; else writes the
// default list into Consul. Without: writes it to -tasks, or to
// "zol-ops-agent-tasks.json" in the working directory. Returns the exit code.
int initTaskList(Txmanager& m, std::string_view tasksFile, std::string_view base, bool consulAccess);

// Appends the default tasks of -role to the manager's list, saves it (to
// Consul with the manager's Consul access, else to the file), lists it with
// -verbose and verifies it. Refuses an existing file without -force. 0, or 3
// after its error message.
int generate(Txmanager& m, std::string_view fileName);

// The single default tasks.
TaskInfo opsAgentActivityTask();
TaskInfo opsAgentStatsTask();
TaskInfo createHostAttributesTask();
TaskInfo createSysPeekSystemMetricsTask();
TaskInfo createFileSystemMetricsTask();
TaskInfo createNetworkInterfaceMetricsTask();
TaskInfo createTopProcessMetricsTask();
TaskInfo createSysPeekPostgresMetricsTask();
TaskInfo createSysPeekWEKMetricsTask();
TaskInfo createSysPeekRabbitmqMetricsTask();
TaskInfo createSysPeekSpringBootMetricsTask();
TaskInfo createCheckMemoryTask();
TaskInfo createCheckFileSystemTask();
TaskInfo createCheckCpuTask();
TaskInfo createKopaDatamartEtlTask();
TaskInfo createKopaDatamartRollOffTask();
TaskInfo createKopaDatamartzipTSVTask();
TaskInfo createHoardRecsTask();
TaskInfo createKopaArchiveTask();
TaskInfo createKivSweeperTask();
TaskInfo createSysPeekSpringBootMetricsLevel3Task();
TaskInfo registerOpsServiceTask();
TaskInfo registerOpsAgentServiceTask();
TaskInfo registerOpsAgentSvrServiceTask();
TaskInfo createEnvInfoTask();
TaskInfo createBenchTestOneTask();
TaskInfo createBenchTestTwoTask();
TaskInfo createBenchTestThreeTask();
TaskInfo createShortAlignedBenchTestOneTask();
TaskInfo createShortAlignedBenchTestTwoTask();
TaskInfo createShortAlignedBenchTestThreeTask();
TaskInfo createShortAlignedBenchTestFourTask();

}  // namespace xm
