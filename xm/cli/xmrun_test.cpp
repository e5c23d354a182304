#include "xm/cli/xmrun.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/consul_test_server.h"
#include "testing/test_support.h"
#include "xm/xm_testenv.h"
#include "xm/cli/xmcmd.h"
#include "xm/model/xmdefault.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using ::testing::HasSubstr;

TEST(RunStart, DependencyWaitLimit) {
  const struct {
    std::string subCmd;
    core::Duration limit;
  } cases[] = {{"run", core::Duration::zero()},
               {"runinit", core::Duration::zero()},
               {"list", std::chrono::seconds(5)},
               {"import", std::chrono::seconds(5)},
               {"", std::chrono::seconds(5)}};
  for (const auto& c : cases) EXPECT_EQ(dependencyWaitLimit(c.subCmd), c.limit) << c.subCmd;
}

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    testenv::takeLog();
    env_.Set("KIV_DISABLE_DEPENDENCY_CHECK", "1");
    env_.Set("KIV_PIDFILE", dir_.Join("agent.pid"));
    testenv::useConsul(env_, consulServer_);
  }
  void TearDown() override {
    consul_ = {};
    u.role = "NUVA";
    InitManager("ops-agent", "1.3.104", "1");
    Xmanager.consulAccess = false;
    testenv::takeLog();
  }
  // The role's default list stored in Consul.
  void storeList(const std::string& role) {
    u.role = role;
    Txmanager& m = InitManager("ops-agent", "1.3.104", "1");
    ASSERT_EQ(generate(m, TaskListSource::Consul("config", u.name)), 0);
    u.role = "NUVA";
    testenv::takeLog();
  }
  int run(const std::vector<std::string>& leftover = {}) { return runLoop(Xmanager, consul_, "run", leftover); }

  ztest::TempDir dir_;
  ztest::ConsulTestServer consulServer_;
  ztest::EnvGuard env_;
  ConsulAccess consul_;
};

TEST_F(RunLoop, ConnectsToConsulOnlyWithABase) {
  EXPECT_FALSE(connectConsul("list", "").ok);
  EXPECT_EQ(testenv::takeLog(), "");

  ConsulAccess consul = connectConsul("list", "config");
  EXPECT_TRUE(consul.ok);
  EXPECT_EQ(consul.base, "config");
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, HasSubstr("Waiting for Consul and Rabbit access"));
  EXPECT_THAT(log, HasSubstr("Using Consul base key config"));
}

TEST_F(RunLoop, RunsAVerifiedListFromConsulAndEnds) {
  storeList("ETL");
  consul_ = {true, "config"};
  u.Xnowait = true;
  u.Xmaxtasks = 3;
  EXPECT_EQ(run(), 0);
  u.Xnowait = false;
  u.Xmaxtasks = 0;
  std::string log = testenv::takeLog();
  EXPECT_THAT(log, HasSubstr("Execution date: "));
  EXPECT_THAT(log, HasSubstr("Loading task configuration from Consul base key: config/ops-agent/zol.ops.task/"));
  // The source was an empty name before.
  EXPECT_THAT(log, HasSubstr(" from Consul folder config/ops-agent/zol.ops.task/ into task list"));
  EXPECT_THAT(log, HasSubstr("Completed tasks reached maximum set by -Xmaxtasks option, tasks completed is 3"));
  EXPECT_THAT(log, HasSubstr("Server program ops-agent ended"));
  EXPECT_EQ(Xmanager.Tasks.size(), 7u);
}

TEST_F(RunLoop, Refusals) {
  EXPECT_EQ(run(), 3);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("No tasks configuration file was specified, use zol-ops-agent -init "
                                            "and -tasks <filename.json> to create, then zol-ops-agent -tasks "
                                            "<filename.json> to run. Terminating."));
  EXPECT_EQ(run({"stray", "more"}), 3);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Invalid option stray"));

  consul_ = {true, "config"};
  storeList("XYZ");
  EXPECT_EQ(run(), 3);
  EXPECT_THAT(testenv::takeLog(),
              HasSubstr("Task list contains no entries, fix -tasks file and restart. Terminating."));

  storeList("ETL");
  consulServer_.SetKey("config/ops-agent/servType", "single");
  consulServer_.SetKey("config/ops-agent/commonHostName", "elsewhere");
  EXPECT_EQ(run(), 3);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("serviceTypeSingleCantRunHere"));
}

TEST_F(RunLoop, UnknownSubCommand) {
  EXPECT_EQ(dispatchSubCommand(Xmanager, {}, "bogus", {}, ""), 3);
  EXPECT_THAT(testenv::takeLog(), HasSubstr("Invalid zol-ops-agent sub command bogus"));
}

}  // namespace
}  // namespace xm
