// The agent's built-in default task list: 32 tasks, each with the set of
// roles it belongs to (the init and generate sub-commands write them, see
// xm/cli/xmcmd.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "xm/model/xmmanager.h"
#include "xm/model/xmtask.h"

namespace xm {

// One default task and its role words ("ALL IOT ETL LOCAL NUVA TEST").
struct DefaultTask {
  TaskInfo task;
  std::string_view roles;
};

// The 32 default tasks in the order they are added to a list, each
// completed with its defaults and with status "Stopped".
std::vector<DefaultTask> defaultTasks();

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
