/*
 * Runs the task-list sub-commands on files in a temporary directory and on a test Consul server,
 * and judges them by exit code, log text and the files or keys left behind. Input mostly comes
 * from writeList, which generates and saves a role's default tasks; the command then gets a
 * manager from freshManager, so it has to load the list itself. namesIn reads a result back, so
 * lists are compared by task name and not by bytes. The options record and the captured log
 * outlive a single call, so the tests drain the log between steps and TearDown resets what they
 * changed.
 */
#include "xm/cli/xmcmd.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/consul_test_server.h"
#include "testing/test_support.h"
#include "xm/xm_testenv.h"
#include "xm/model/xmdefault.h"
#include "xm/store/xmconflist.h"
#include "xm/store/xmtasklist.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Consul access and base are cleared so that the arguments a test passes, and not the state an
// earlier command left in the manager, decide whether Consul is used.
Txmanager& freshManager() {
  Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
  m.consulAccess = false;
  m.consulBase.clear();
  return m;
}

class SubCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops messages logged before the test, which could otherwise satisfy one of its substring
    // checks.
    testenv::takeLog();
    testenv::useConsul(env_, consul_);
  }
  void TearDown() override {
    u.role = "NUVA";
    u.verbose = false;
    freshManager();
    testenv::takeLog();
  }
  // A list of the role's default tasks in the file; its final name.
  std::string writeList(const std::string& rel, const std::string& role) {
    // generate picks the default tasks by u.role, so the role is set for this one call and then
    // put back. A command run afterwards can learn the list's role only from the file.
    u.role = role;
    Txmanager& m = freshManager();
    // An existing file is refused here unless -force is set, so a test must give each list a name
    // of its own.
    EXPECT_EQ(generate(m, TaskListSource::File(dir_.Join(rel))), 0);
    u.role = "NUVA";
    testenv::takeLog();
    return taskListFileName(dir_.Join(rel));
  }
  std::vector<std::string> namesIn(const std::string& file) {
    Txmanager& m = freshManager();
    // The expectation does not stop the function: after a failed load the test is marked failed
    // and the names found so far are still returned.
    CountResult r = loadManager(m, file);
    EXPECT_TRUE(r.ok()) << file << ": " << r.error.text();
    std::vector<std::string> out;
    for (std::size_t i = 0; i < m.Tasks.size(); ++i) out.push_back(m.Tasks[i].TaskName);
    // Sorted because the forms and Consul are compared for the same set of tasks, not for the same
    // order.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order, so the environment guard goes before the server that
  // useConsul connected it with.
  ztest::ConsulTestServer consul_;
  ztest::EnvGuard env_;
  ztest::TempDir dir_;
};

TEST_F(SubCommands, ListPrintsTheTasksAndIgnoresTheVerification) {
  std::string file = writeList("etl.json", "ETL");
  ::testing::internal::CaptureStderr();
  int rc = listTaskList(freshManager(), file, "", false);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 0);
  EXPECT_THAT(err, HasSubstr("KopaDatamartzipTSV"));
  EXPECT_THAT(err, Not(HasSubstr("SystemMetrics")));
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Task verification return code is: "));
}

TEST_F(SubCommands, EmptyListFailsListButNotVerify) {
  // No default task belongs to role XYZ, so this saves a well-formed list with zero entries. list
  // treats that as a failure, while verify finds nothing wrong in it and returns 0.
  std::string file = writeList("empty.json", "XYZ");
  EXPECT_EQ(listTaskList(freshManager(), file, "", false), 3);
  EXPECT_THAT(testenv::takeLog(),
              HasSubstr("Task list contains no entries, fix -tasks file and restart. Terminating."));
  EXPECT_EQ(verifyTaskList(freshManager(), file, "", false), 0);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Task verification return code is: 0"));
}

TEST_F(SubCommands, VerifyFailsOnErrorsAndLoadFailures) {
  Txmanager& m = freshManager();
  TaskInfo bad = createKivSweeperTask();
  // An unknown run type does not stop the list from being saved or loaded; only verification
  // objects to it. It gives result 2, which is above 1, so verify exits with 3.
  bad.TaskRunType = "sometimes";
  u.role = "ALL";
  m.addTask(bad, "ALL");
  std::string file = dir_.Join("bad.json");
  ASSERT_TRUE(saveManager(m, file, true).ok());
  EXPECT_EQ(verifyTaskList(freshManager(), file, "", false), 3);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Task verification return code is: 2"));
  // list reports the same list but still succeeds.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(listTaskList(freshManager(), file, "", false), 0);
  ::testing::internal::GetCapturedStderr();

  const std::string missing = dir_.Join("missing.json");
  // Both commands have the same signature, so one loop over their addresses checks that they
  // report a load failure alike.
  for (auto* cmd : {&listTaskList, &verifyTaskList}) {
    EXPECT_EQ(cmd(freshManager(), missing, "", false), 3);
    EXPECT_THAT(testenv::takeLog(), HasSubstr("Tasks file " + missing + " load failed with error "));
  }
}

TEST_F(SubCommands, QueryPrintsEightOrFifteenLines) {
  std::string file = writeList("q.json", "ETL");
  for (bool verbose : {false, true}) {
    u.verbose = verbose;
    ::testing::internal::CaptureStderr();
    int rc = queryServerAttr(freshManager(), file, "", false, "/etc/agent.conf");
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    // Counting line ends catches an added or dropped attribute that the substring checks below
    // would miss.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), verbose ? 15 : 8) << err;
    EXPECT_THAT(err, HasSubstr("Service name............: ops-agent \n"));
    EXPECT_THAT(err, HasSubstr("Service version.........: 1.3.104 \n"));
    EXPECT_THAT(err, HasSubstr("Config file.............: /etc/agent.conf \n"));
    EXPECT_THAT(err, HasSubstr("Task list location......: File:" + file + " \n"));
    // Still 1 on the second pass, so querying the list does not count as an update.
    EXPECT_THAT(err, HasSubstr("Import update count.....: 1 \n"));
    if (verbose) {
      // u.role is back at NUVA by now, so ETL must have been read from the file.
      EXPECT_THAT(err, HasSubstr("Initial service role....: ETL \n"));
      EXPECT_THAT(err, HasSubstr("Port....................: 7081 \n"));
    }
  }
}

TEST_F(SubCommands, CopyConvertsBetweenFormsAndKeepsAnExistingTarget) {
  std::string json = writeList("a.json", "IOT");
  const std::vector<std::string> want = namesIn(json);
  // Guards the comparisons below, which would also hold between two empty lists.
  ASSERT_EQ(want.size(), 15u);
  std::string from = json;
  // Each target is the source of the next copy: JSON to XML, XML to CONF, CONF to JSON. A task
  // lost in one form therefore stays missing in the later ones.
  for (std::string target : {"b.xml", "c.conf", "d.json"}) {
    EXPECT_EQ(copyTaskList(freshManager(), from, dir_.Join(target), "", false), 0) << target;
    EXPECT_EQ(namesIn(dir_.Join(target)), want) << target;
    from = dir_.Join(target);
  }
  std::string before = *dir_.ReadFile("b.xml");
  EXPECT_EQ(copyTaskList(freshManager(), json, dir_.Join("b.xml"), "", false), 3);
  EXPECT_THAT(testenv::takeLog(),
              HasSubstr("Task list file " + dir_.Join("b.xml") + " already exists, use -force to replace"));
  EXPECT_EQ(*dir_.ReadFile("b.xml"), before);

  // With Consul and both files nothing is copied.
  consul_.log().clear();
  EXPECT_EQ(copyTaskList(freshManager(), json, dir_.Join("e.json"), "config", true), 0);
  EXPECT_FALSE(dir_.ReadFile("e.json").has_value());
  // The request log was cleared before the call, so zero entries means Consul was not even read.
  EXPECT_EQ(consul_.log().size(), 0u);
}

TEST_F(SubCommands, ImportAndExportGoThroughConsulUnderTheLock) {
  std::string json = writeList("in.json", "ETL");
  EXPECT_EQ(importTaskList(freshManager(), json, "config", true), 0);
  EXPECT_TRUE(consul_.GetKey("config/ops-agent/zol.ops.task/KopaDatamartEtl/command").has_value());
  // The lock key is deleted before import returns, so the request log is the only place that still
  // shows it was taken.
  EXPECT_GE(consul_.log().Count("PUT", "/v1/kv/config/ops-agent/lastLockTime"), 1u);
  EXPECT_FALSE(consul_.GetKey("config/ops-agent/lastLockTime").has_value());  // released

  // A second import replaces the tasks without -force.
  std::string test = writeList("test.json", "TEST");
  EXPECT_EQ(importTaskList(freshManager(), test, "config", true), 0);
  EXPECT_FALSE(consul_.GetKey("config/ops-agent/zol.ops.task/KopaDatamartEtl/command").has_value());

  EXPECT_EQ(exportTaskList(freshManager(), dir_.Join("out.xml"), "config", true), 0);
  EXPECT_EQ(namesIn(dir_.Join("out.xml")), namesIn(test));
  // The export just above created out.xml, so the same call is now refused.
  EXPECT_EQ(exportTaskList(freshManager(), dir_.Join("out.xml"), "config", true), 3);

  // Consul to file and file to Consul through copy.
  EXPECT_EQ(copyTaskList(freshManager(), "", dir_.Join("copy.conf"), "config", true), 0);
  EXPECT_EQ(namesIn(dir_.Join("copy.conf")), namesIn(test));
  EXPECT_EQ(copyTaskList(freshManager(), json, "", "config", true), 0);
  EXPECT_TRUE(consul_.GetKey("config/ops-agent/zol.ops.task/KopaDatamartEtl/command").has_value());
}

// What was printed for a list kept in Consul, and what is printed now.
TEST_F(SubCommands, MessagesNameTheConsulFolderOfTheList) {
  std::string json = writeList("in.json", "ETL");
  ASSERT_EQ(importTaskList(freshManager(), json, "config/ops", true), 0);
  testenv::takeLog();
  struct Row {
    const char* name;
    bool consulFails;
    std::string was, now;
  };
  // The folder is base, service name and task folder joined, here with a base of two elements. The
  // tasks file argument is empty in these calls, so the folder is all a message can name.
  const std::string folder = "Consul folder config/ops/ops-agent/zol.ops.task/";
  const Row rows[] = {
      {"loaded", false, "bytes from file \n", "bytes from file " + folder + "\n"},
      {"load failed", true, "Tasks file  load failed", "Tasks file " + folder + " load failed with error "},
  };
  for (const Row& row : rows) {
    if (row.consulFails) testenv::failConsulReads(consul_);
    (void)verifyTaskList(freshManager(), "", "config/ops", true);
    consul_.ClearFaults();
    std::string log = testenv::takeLog();
    EXPECT_THAT(log, HasSubstr(row.now)) << row.name;
    EXPECT_THAT(log, Not(HasSubstr(row.was))) << row.name;
  }
}

TEST_F(SubCommands, AnImportThatLeavesStaleKeysOrLeavesItsTreeFails) {
  std::string etl = writeList("etl.json", "ETL");
  ASSERT_EQ(importTaskList(freshManager(), etl, "config", true), 0);
  std::string test = writeList("test.json", "TEST");
  // The new keys go in transactions of at most 64 writes; every one after
  // them, which removes stale keys, fails.
  const std::size_t keys = namesIn(test).size() * std::size(kStoreAttrOrder);
  ztest::Fault fault;
  fault.method = "PUT";
  fault.path_prefix = "/v1/txn";
  // The division rounds up to the number of transactions the new keys need, and 1 more is the
  // first to remove stale keys. With 130 keys, 193 / 64 gives 3, so the fault starts at the 4th.
  fault.nth = static_cast<int>((keys + 63) / 64 + 1);
  fault.times = 0;
  fault.status = 500;
  consul_.AddFault(fault);
  // The new tasks are already stored at this point; the leftover keys alone make the exit code 3.
  EXPECT_EQ(importTaskList(freshManager(), test, "config", true), 3);
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, HasSubstr("stale task keys left in Consul ("));
  EXPECT_THAT(log, HasSubstr("config/ops-agent/zol.ops.task/KopaDatamartEtl/")) << log;
  consul_.ClearFaults();

  // A task name that would lead out of the list's tree writes nothing.
  dir_.WriteFile("evil.json", R"({"tasks": [{"taskName": "..", "command": "kiv-x"}]})");
  consul_.log().clear();
  EXPECT_EQ(importTaskList(freshManager(), dir_.Join("evil.json"), "config", true), 3);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("invalid name \"..\""));
  // Taking the lock is a PUT under this prefix too, so zero means the name is refused before the
  // lock is taken.
  EXPECT_EQ(consul_.log().Count("PUT", "/v1/kv/"), 0u);
}

TEST_F(SubCommands, ConsulOnlyCommandsWithoutTheirFileOrConsul) {
  EXPECT_EQ(exportTaskList(freshManager(), "", "config", true), 2);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("outputTasksFileNotSpecifiedForExport"));
  EXPECT_EQ(importTaskList(freshManager(), "", "config", true), 2);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("inputTasksFileNotSpecifiedForImport"));

  consul_.log().clear();
  std::string json = writeList("x.json", "ETL");
  // Without Consul both commands succeed and do nothing: no file is written and no request is
  // sent.
  EXPECT_EQ(importTaskList(freshManager(), json, "", false), 0);
  EXPECT_EQ(exportTaskList(freshManager(), dir_.Join("y.json"), "", false), 0);
  EXPECT_FALSE(dir_.ReadFile("y.json").has_value());
  EXPECT_EQ(consul_.log().size(), 0u);

  testenv::failConsulReads(consul_);
  EXPECT_EQ(exportTaskList(freshManager(), dir_.Join("z.json"), "config", true), 3);
  // The target is written only after a successful load, so a failed one leaves no empty file
  // behind.
  EXPECT_FALSE(dir_.ReadFile("z.json").has_value());
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Task list load from Consul failed, error "));
}

}  // namespace
}  // namespace xm
