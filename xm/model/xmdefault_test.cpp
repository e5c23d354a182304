/*
 * Tests the default task list against a table, its selection by role, and its first writing to a
 * file or to Consul. The fixture points m_ at the manager that InitManager sets up; tests call
 * InitManager again when they need an empty list and go on using the same pointer. The role in
 * u.role decides which tasks get in, so it is set before tasks are added or a list is written.
 */
#include "xm/model/xmdefault.h"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/consul_test_server.h"
#include "testing/test_support.h"
#include "common/consul/consul.h"
#include "xm/xm_testenv.h"
#include "xm/cli/xmcmd.h"
#include "xm/store/xmconsul.h"
#include "xm/store/xmtasklist.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using ::testing::HasSubstr;

class DefaultList : public ::testing::Test {
 protected:
  void SetUp() override {
    // The returned text is dropped, so a test looks only at messages of its own.
    testenv::takeLog();
    m_ = &InitManager("ops-agent", "1.3.104", "1");
    m_->consulAccess = false;
  }
  void TearDown() override {
    // Put back before InitManager runs, so the next test starts with the NUVA selection; the
    // Consul test depends on it.
    u.role = "NUVA";
    InitManager("ops-agent", "1.3.104", "1");
    Xmanager.consulAccess = false;
    testenv::takeLog();
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < m_->Tasks.size(); ++i) out.push_back(m_->Tasks[i].TaskName);
    return out;
  }
  Txmanager* m_ = nullptr;
};

// Every attribute of the 32 tasks, one line each, against a table kept by
// hand: catches a typo in any text, a wrong default or a changed order.
TEST_F(DefaultList, TasksMatchTheTable) {
  std::string got;
  for (const DefaultTask& d : defaultTasks()) {
    const TaskInfo& t = d.task;
    // The tasks are printed after their defaults were filled in, so a change in setMissingDefaults
    // shows up here as well.
    got += t.TaskName + ";" + t.Description + ";" + t.TaskRunType + ";" + t.ExeFreq.String() + ";" +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.MaxRunTime.Duration()).count()) +
           ";" + t.HostType + ";" + std::string(d.roles) + ";" + t.CollectorPgm + ";" + t.CollectorParm + ";" +
           t.CollectorType + ";" + t.Publisher + ";" + t.PublishPgm + ";" + t.PublishParm + ";" + t.TimeOutAction +
           ";" + t.ErrorAction + ";" + t.WorkingDir + ";" + t.Environment + ";" + std::to_string(t.Version) + ";" +
           t.TaskStatus + "\n";
  }
  ztest::ExpectGolden(got, "xm/testdata/default_tasks.golden");
}

TEST_F(DefaultList, RoleSelectsTasksBySubstring) {
  const std::vector<std::string> etl = {"OpsAgentActivity", "OpsAgentTaskStatistics", "KopaDatamartEtl",
                                        "KopaDatamartRollOff", "KopaDatamartzipTSV", "KivSweeper",
                                        "registerOpsAgentSvrServiceTask"};
  // "AL" is part of "ALL" and so keeps all 32, the empty role is contained in any text, and "XYZ"
  // in none. LOCAL keeps one task fewer than IOT because NetworkInterfaceMetrics has IOT but not
  // LOCAL.
  const struct {
    std::string role;
    std::size_t kept;
  } cases[] = {{"ALL", 32}, {"NUVA", 20}, {"IOT", 15}, {"LOCAL", 14}, {"ETL", 7},
               {"TEST", 8}, {"AL", 32},   {"", 32},    {"XYZ", 0}};
  for (const auto& c : cases) {
    u.role = c.role;
    // Empties the list; without it the counts would add up, 32 and then 52.
    InitManager("ops-agent", "1.3.104", "1");
    for (const DefaultTask& d : defaultTasks()) m_->addTask(d.task, d.roles);
    EXPECT_EQ(m_->Tasks.size(), c.kept) << "role " << c.role;
    if (c.role == "ETL") {
      EXPECT_EQ(names(), etl);
    }
  }
}

TEST_F(DefaultList, InitWritesTheRoleToTheFileAndRefusesToReplaceIt) {
  ztest::TempDir dir;
  const struct {
    std::string file;
    std::string role;
    std::size_t tasks;
  } cases[] = {{"t.json", "NUVA", 20}, {"t.xml", "IOT", 15}, {"t.conf", "ETL", 7}, {"t2", "TEST", 8}};
  for (const auto& c : cases) {
    u.role = c.role;
    InitManager("ops-agent", "1.3.104", "1");
    EXPECT_EQ(initTaskList(*m_, dir.Join(c.file), "", false), 0) << c.file;
    EXPECT_THAT(testenv::takeLog(), HasSubstr("Creating tasks file " + dir.Join(c.file)));

    std::string written = taskListFileName(dir.Join(c.file));
    // Resets the manager, so the tasks counted below can only come from the file.
    InitManager("ops-agent", "1.3.104", "1");
    CountResult r = loadManager(*m_, written);
    ASSERT_TRUE(r.ok()) << written << ": " << r.error.text();
    EXPECT_EQ(m_->Tasks.size(), c.tasks) << c.file;
    if (taskListExt(written) != ".conf") {  // the CONF form keeps no order of its own
      // TEST keeps only rows 24 to 31 of the table, which start with EnvInfo; the other roles here
      // also match the very first row.
      EXPECT_EQ(m_->Tasks[0].TaskName, c.role == "TEST" ? "EnvInfo" : "OpsAgentActivity");
    }
    EXPECT_EQ(m_->Tasks[0].Version, 1);

    // A second init is refused on the name actually written ("t2" wrote
    // t2.json) and leaves the file as it was.
    std::string before = *dir.ReadFile(written.substr(dir.path().size() + 1));
    InitManager("ops-agent", "1.3.104", "1");
    // An existing list without force gives 3, for a file as well as for Consul.
    EXPECT_EQ(initTaskList(*m_, dir.Join(c.file), "", false), 3) << c.file;
    EXPECT_THAT(testenv::takeLog(),
                HasSubstr("Task list file " + written + " already exists, use -force to replace"));
    // The substr call cuts off the directory and the slash, since ReadFile takes a name inside
    // dir.
    EXPECT_EQ(*dir.ReadFile(written.substr(dir.path().size() + 1)), before);
  }
}

TEST_F(DefaultList, InitIntoConsulRefusesAnExistingList) {
  ztest::ConsulTestServer consul;
  // Declared after the server, so the environment is restored before the server goes away.
  ztest::EnvGuard env;
  testenv::useConsul(env, consul);

  EXPECT_EQ(initTaskList(*m_, "", "config", true), 0);
  // KivSweeper has the role NUVA while KopaDatamartEtl has just ALL and ETL, so with NUVA in force
  // only the first is written.
  EXPECT_TRUE(consul.GetKey("config/ops-agent/zol.ops.task/KivSweeper/command").has_value());
  EXPECT_FALSE(consul.GetKey("config/ops-agent/zol.ops.task/KopaDatamartEtl/command").has_value());

  // Only a header key of another list makes it exist.
  InitManager("ops-agent", "1.3.104", "1");
  consul.SetKey("config/other/commonHostName", "h");
  // The name selects the key prefix, here config/other, which holds no tasks.
  u.name = "other";
  int rc = initTaskList(*m_, "", "config", true);
  // Put back by the test itself, because TearDown does not assign u.name.
  u.name = "ops-agent";
  EXPECT_EQ(rc, 3);
  EXPECT_THAT(testenv::takeLog(),
              HasSubstr("The task list in Consul already exists for option -name other, use option -force in "
                        "addition to allow replacing the task list"));
  consul::Initialize();
}

}  // namespace
}  // namespace xm
