/*
 * Builds the agent's default tasks from one constant table. A single helper turns a row into a
 * complete task: it copies the texts, adds the settings common to all, fills what is still empty
 * and sets the status. The full list pairs each task with the role words of its row, while the
 * single-task functions pick a row by its position. Row order therefore matters twice, as the
 * order of the list and as the key of those functions. Nothing is cached, so each call makes new
 * tasks.
 */
#include "xm/model/xmdefault.h"

#include <chrono>
#include <iostream>

#include "xm/model/xmstatus.h"

namespace xm {

namespace {

// One row of the default list. Attributes left empty are completed by
// setMissingDefaults (command type, publisher type where a publisher
// command is set).
struct Row {
  // Nearly all columns have the same type, so two swapped texts still compile; check a new row
  // against this field order. The frequency is an interval such as "2m" for the periodic run types
  // and a time of day such as "02:25" for time and start_time.
  std::string_view name, description, runType, frequency;
  // Independent of the frequency and allowed to exceed it: hoardRecs runs every 2h, which is 7200
  // seconds, with a limit of 9000.
  int maxRunSeconds;
  // The role words are searched as plain text: role "ETL" keeps a row with "ALL ETL" and drops one
  // with "ALL NUVA". Every row has ALL, so that role selects the whole table.
  std::string_view hostType, roles;
  // A publisher of "none" is a set value, not an empty one, so it is not among the attributes
  // completed later. Rows that use it leave both publisher command texts empty.
  std::string_view command, commandArgs, publisher, publisherCommand, publisherArgs;
};

constexpr std::string_view kMetric = "-exchange zol.metric";
// Used by the three Check rows; the other rows that publish through kPub take kMetric.
constexpr std::string_view kNotify = "-exchange zol.notification";
constexpr std::string_view kPub = "zol-event-pub";
// Rows with these words stay out of a list made for NUVA, IOT, LOCAL or ETL.
constexpr std::string_view kTestRoles = "ALL TEST";

// Rows in the order they are added to a list.
constexpr Row kRows[] = {
    {"OpsAgentActivity", "Internal zol-ops-agent activity monitor", "periodic_aligned", "2m", 30, "any",
     "ALL IOT ETL LOCAL NUVA", "@sampleTaskMetrics", "", "", kPub, kMetric},
    {"OpsAgentTaskStatistics", "Internal zol-ops-agent task statistics activity monitor", "periodic_aligned", "4m",
     30, "any", "ALL IOT ETL LOCAL NUVA", "@sampleTaskStats", "", "", kPub, kMetric},
    {"HostEnvSnapshot", "Host environment snapshot", "start_time", "02:25", 120, "linux", "ALL NUVA", "kiv-sysinfo",
     "", "none", "", ""},
    {"SystemMetrics", "Host system metrics (level=2)", "periodic_aligned", "1m", 60, "any", "ALL IOT LOCAL NUVA",
     "zol-peek", "system -level 2", "", kPub, kMetric},
    {"FileSystemMetrics", "Host file system metrics (level=2)", "periodic_aligned", "1m", 120, "any",
     "ALL IOT LOCAL NUVA", "zol-peek", "filesystem -level 2", "", kPub, kMetric},
    {"NetworkInterfaceMetrics", "Host network interface metrics (level=2)", "periodic_aligned", "1m", 180, "any",
     "ALL IOT NUVA", "zol-peek", "network -level 2", "", kPub, kMetric},
    {"TopProcessMetrics", "Top CPU process consumers (level=2)", "periodic_aligned", "1m", 60, "any",
     "ALL IOT LOCAL NUVA", "zol-peek", "top -level 2", "", kPub, kMetric},
    {"PostgresMetrics", "Postgres metrics (level=2)", "periodic_aligned", "1m", 180, "any", "ALL NUVA", "zol-peek",
     "postgres -level 2", "", kPub, kMetric},
    {"WEKMetrics", "WEK performance metrics (level=2)", "periodic_aligned", "1m", 180, "any", "ALL NUVA", "zol-peek",
     "wek -level 2", "", kPub, kMetric},
    {"RabbitmqMetrics", "RabbitMQ performance metrics (level=2)", "periodic_aligned", "1m", 180, "any", "ALL NUVA",
     "zol-peek", "rabbitmq -level 2", "", kPub, kMetric},
    {"SpringBootMetrics", "Spring Boot performance metrics (level=2)", "periodic_aligned", "1m", 180, "any",
     "ALL NUVA", "zol-peek", "springboot -level 2", "", kPub, kMetric},
    {"CheckMemory", "Check memory less than 95% used", "periodic", "1m", 120, "linux", "ALL IOT LOCAL NUVA",
     "zol-check", "memory -warning 95 -metric percentUsed", "", kPub, kNotify},
    {"CheckFileSystem", "Check file system space less than 90% used", "periodic", "1m", 120, "linux",
     "ALL IOT LOCAL NUVA", "zol-check", "filesystem -warning 90 -metric percentUsedBytes -inctype xfs", "", kPub,
     kNotify},
    {"CheckCpu", "Check CPU activity less than 95% busy", "periodic", "1m", 60, "linux", "ALL IOT LOCAL NUVA",
     "zol-check", "cpu -warning 95 -metric percentCpuBusy", "", kPub, kNotify},
    {"KopaDatamartEtl", "Datamart incremental etl driver", "periodic", "5m", 600, "any", "ALL ETL", "kiv-runzoljob",
     "-pgm etl_driver.zol -datamart kopa", "", "", ""},
    {"KopaDatamartRollOff", "Datamart daily rolloff task", "time", "02:00", 1200, "any", "ALL ETL", "kiv-runzoljob",
     "-pgm rolloff.zol -datamart kopa", "", "", ""},
    {"KopaDatamartzipTSV", "Datamart daily ZIP TSV task", "time", "03:00", 1800, "any", "ALL ETL", "kiv-runzoljob",
     "-pgm ziptsv.zol -datamart kopa", "", "", ""},
    {"hoardRecs", "Extract audit records. Generate a CSV files for given applications", "periodic", "2h", 9000, "any",
     "ALL IOT LOCAL NUVA", "hoardRecs.sh", "-a reports,dataPlans,wekManagement,wekAccessManagement -l 1000 -d 7",
     "none", "", ""},
    {"LogfileArchive", "Archive daily", "time", "04:00", 7200, "linux", "ALL IOT LOCAL NUVA", "zol-archive", "", "",
     "", ""},
    {"KivSweeper", "Retry publishing any payloads that failed to publish earlier", "periodic", "1h", 300, "any",
     "ALL IOT ETL LOCAL NUVA", "kiv-event-sweep", "run -delete -quiet -age 2h", "", "", ""},
    {"SpringBootMetricsLevel3", "Spring Boot performance metrics (level=3)", "periodic_aligned", "4h", 180, "any",
     "ALL IOT LOCAL NUVA", "zol-peek", "springboot -level 3", "", kPub, kMetric},
    {"registerOpsServiceTask", "Register Ops service task", "periodic", "5m", 120, "any", "ALL IOT LOCAL NUVA",
     "kiv-util", "register -id zol.ops", "", "", ""},
    {"registerOpsAgentServiceTask", "Register Ops-Agent service task", "periodic", "5m", 120, "any",
     "ALL IOT LOCAL NUVA", "kiv-util", "register -id zol.ops-agent", "", "", ""},
    {"registerOpsAgentSvrServiceTask", "Register Ops-AgentSvr service task", "periodic", "5m", 120, "any", "ALL ETL",
     "kiv-util", "register -id zol.ops-agentsvr", "", "", ""},
    {"EnvInfo", "Environment Info test task", "periodic", "1h", 20, "any", kTestRoles, "kiv-stress", "-type prtenv",
     "", "", ""},
    {"BenchTest1", "Benchmark test command one", "periodic_aligned", "3m", 600, "any", kTestRoles, "kiv-stress",
     "-level 300 -type md5fib", "", "kiv-outlog", "-file BenchTest1.log"},
    {"BenchTest2", "Benchmark test includes sleeping", "periodic", "55s", 600, "any", kTestRoles, "kiv-stress",
     "-level 50 -type md5fib -sleep 100", "", "kiv-outlog", "-file BenchTest2.log"},
    {"BenchTest3", "Benchmark test includes sleeping and errors", "periodic", "19s", 120, "any", kTestRoles,
     "kiv-stress", "-level 39 -sleep 150000 -errorrate 14795 -type trig -quiet", "", "kiv-outlog",
     "-file BenchTest3.log"},
    {"AlignedBenchTest1", "Aligned benchmark test command one", "periodic_aligned", "30s", 60, "any", kTestRoles,
     "kiv-stress", "-level 10 -type md5fib", "none", "", ""},
    {"AlignedBenchTest2", "Aligned benchmark test command two", "periodic_aligned", "30s", 60, "any", kTestRoles,
     "kiv-stress", "-level 10 -type trig", "none", "", ""},
    {"AlignedBenchTest3", "Aligned benchmark test command three", "periodic_aligned", "30s", 60, "any", kTestRoles,
     "kiv-stress", "-level 11 -type md5fib", "none", "", ""},
    {"AlignedBenchTest4", "Aligned benchmark test command four", "periodic_aligned", "30s", 60, "any", kTestRoles,
     "kiv-stress", "-level 11 -type trig", "none", "", ""},
};

// Guards the number of rows, not their order. A new row needs this number raised, and one inserted
// before the end shifts the indexes used by the functions below.
static_assert(std::size(kRows) == 32);

// Serves the full list and the single-task functions alike, so a task is the same whichever way it
// is asked for.
TaskInfo makeTask(const Row& r) {
  TaskInfo t;
  t.TaskName = r.name;
  t.Description = r.description;
  t.TaskRunType = r.runType;
  t.HostType = r.hostType;
  // The table holds bare numbers and the unit is given here, so 9000 means two and a half hours.
  t.MaxRunTime = TaskDuration(std::chrono::seconds(r.maxRunSeconds));
  // These two actions are the same for all default tasks; the table has no column for them.
  t.TimeOutAction = "restart";
  t.ErrorAction = "cancel";
  t.CollectorPgm = r.command;
  t.CollectorParm = r.commandArgs;
  t.Publisher = r.publisher;
  t.PublishPgm = r.publisherCommand;
  t.PublishParm = r.publisherArgs;
  t.ExeFreq.SetString(r.frequency);
  // Has to follow the assignments above: called earlier, it would take attributes that the row
  // sets for missing ones, and the publisher type depends on PublishPgm.
  t.setMissingDefaults();
  setTaskStatus(t, kStopped);
  return t;
}

}  // namespace

// Each function is tied to its row by number alone. When rows move, the numbers have to follow, or
// a function returns a different task without a compile error. The last valid index is 31.
TaskInfo opsAgentActivityTask() { return makeTask(kRows[0]); }
TaskInfo opsAgentStatsTask() { return makeTask(kRows[1]); }
// The task itself is named HostEnvSnapshot.
TaskInfo createHostAttributesTask() { return makeTask(kRows[2]); }
TaskInfo createSysPeekSystemMetricsTask() { return makeTask(kRows[3]); }
TaskInfo createFileSystemMetricsTask() { return makeTask(kRows[4]); }
TaskInfo createNetworkInterfaceMetricsTask() { return makeTask(kRows[5]); }
TaskInfo createTopProcessMetricsTask() { return makeTask(kRows[6]); }
TaskInfo createSysPeekPostgresMetricsTask() { return makeTask(kRows[7]); }
TaskInfo createSysPeekWEKMetricsTask() { return makeTask(kRows[8]); }
TaskInfo createSysPeekRabbitmqMetricsTask() { return makeTask(kRows[9]); }
TaskInfo createSysPeekSpringBootMetricsTask() { return makeTask(kRows[10]); }
// The three checks warn at 95, 90 and 95 percent. The limit stands in both the description and the
// command arguments of the row, so change the two together.
TaskInfo createCheckMemoryTask() { return makeTask(kRows[11]); }
TaskInfo createCheckFileSystemTask() { return makeTask(kRows[12]); }
TaskInfo createCheckCpuTask() { return makeTask(kRows[13]); }
TaskInfo createKopaDatamartEtlTask() { return makeTask(kRows[14]); }
// Starts at 02:00 with a limit of 1200 seconds, so the limit is reached at 02:20, before the ZIP
// task starts at 03:00.
TaskInfo createKopaDatamartRollOffTask() { return makeTask(kRows[15]); }
TaskInfo createKopaDatamartzipTSVTask() { return makeTask(kRows[16]); }
TaskInfo createHoardRecsTask() { return makeTask(kRows[17]); }
// The task itself is named LogfileArchive.
TaskInfo createKopaArchiveTask() { return makeTask(kRows[18]); }
TaskInfo createKivSweeperTask() { return makeTask(kRows[19]); }
// Same command as row 10, but level 3 every 4h instead of level 2 every minute.
TaskInfo createSysPeekSpringBootMetricsLevel3Task() { return makeTask(kRows[20]); }
TaskInfo registerOpsServiceTask() { return makeTask(kRows[21]); }
TaskInfo registerOpsAgentServiceTask() { return makeTask(kRows[22]); }
// Has ETL but not IOT, LOCAL or NUVA, the reverse of the two register rows before it, so no list
// for one of those roles holds all three.
TaskInfo registerOpsAgentSvrServiceTask() { return makeTask(kRows[23]); }
// First of the eight TEST rows, 24 to 31, so a list made for TEST begins with this task.
TaskInfo createEnvInfoTask() { return makeTask(kRows[24]); }
TaskInfo createBenchTestOneTask() { return makeTask(kRows[25]); }
TaskInfo createBenchTestTwoTask() { return makeTask(kRows[26]); }
TaskInfo createBenchTestThreeTask() { return makeTask(kRows[27]); }
// The four tasks are named AlignedBenchTest1 to AlignedBenchTest4 and combine levels 10 and 11
// with the types md5fib and trig.
TaskInfo createShortAlignedBenchTestOneTask() { return makeTask(kRows[28]); }
TaskInfo createShortAlignedBenchTestTwoTask() { return makeTask(kRows[29]); }
TaskInfo createShortAlignedBenchTestThreeTask() { return makeTask(kRows[30]); }
TaskInfo createShortAlignedBenchTestFourTask() { return makeTask(kRows[31]); }

std::vector<DefaultTask> defaultTasks() {
  std::vector<DefaultTask> out;
  out.reserve(std::size(kRows));
  // The roles stay a view of a string literal, which lives as long as the program, so the view is
  // still valid after the return.
  for (const Row& r : kRows) out.push_back({makeTask(r), r.roles});
  return out;
}

}  // namespace xm
