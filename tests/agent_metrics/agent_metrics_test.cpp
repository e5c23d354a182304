// zol-ops-agent reporting on itself: the internal and kiv-stress tasks of
// the default task list, on short schedules, run for about 20 seconds with
// zol-event-pub publishing to the test broker; the metric events are then
// taken from a queue bound to the test's exchange and checked against what
// the agent saved of its runs.
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/event/metric/metric.h"
#include "common/event/parse/parse.h"
#include "testing/broker_testenv.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace tb = ztest::broker;

class AgentMetrics : public tb::BrokerTest {
 protected:
  ztest::ChildOptions options() {
    ztest::ChildOptions o;
    o.cwd = dir_.path();
    o.timeout = 60s;
    o.env = {"KIV_HOSTNAME=testhost", "KIV_LOG_FORMAT=message", "HOME=" + dir_.path(),
             "KIV_PIDFILE=" + dir_.Join("agent.pid"), "TMPDIR=" + dir_.Join("tmp"),
             "KIV_DISABLE_DEPENDENCY_CHECK=1", "KIV_AMQP_URI=" + uri};
    o.unset_env = {"KIV_CFGFILE", "CONSUL_HTTP_ADDR", "KIV_AMQP_EXCHANGE_DECLARE_PASSIVE"};
    ::mkdir(dir_.Join("tmp").c_str(), 0700);
    return o;
  }

  // The default task list's internal and kiv-stress tasks, the internal
  // ones every few seconds and publishing to `exchange`.
  void writeDerivedList(const std::string& exchange) {
    auto init = ztest::RunChild(
        {ztest::BinPath("zol-ops-agent"), "init", "-local", "-role", "ALL", "-tasks", dir_.Join("default.json")},
        options());
    ASSERT_EQ(init.exit_code, 0) << init.out << init.err;
    json list = json::parse(dir_.ReadFile("default.json").value_or("{}"));
    json kept = json::array();
    for (json t : list["tasks"]) {
      const std::string command = t.value("command", "");
      if (command.starts_with("@")) {
        t["frequency"] = command == "@sampleTaskMetrics" ? "4s" : "8s";
        t["publisherArgs"] = "-exchange " + exchange + " -type metric";
        internal_.insert(t["taskName"].get<std::string>());
      } else if (command != "kiv-stress") {
        continue;
      }
      names_.insert(t["taskName"].get<std::string>());
      kept.push_back(t);
    }
    list["tasks"] = kept;
    dir_.WriteFile("tasks.json", list.dump(3));
  }

  // The saved statistics of a task.
  json stats(const std::string& name) {
    auto raw = dir_.ReadFile("spool/ops-agent/state/" + name + ".gob");
    if (!raw) return json::object();
    return json::from_cbor(*raw)["TTaskStats"];
  }

  ztest::TempDir dir_;
  std::set<std::string> internal_, names_;
};

TEST_F(AgentMetrics, TheAgentPublishesValidMetricsOfItselfAndItsTasks) {
  ZOL_REQUIRE_BROKER(broker);
  const std::string exchange = tb::Unique("zol.test.agentmetrics");
  tb::HoldQueue q(broker, exchange, "#");
  ASSERT_TRUE(q.ok());
  writeDerivedList(exchange);
  ASSERT_EQ(internal_, (std::set<std::string>{"OpsAgentActivity", "OpsAgentTaskStatistics"}));
  ::mkdir(dir_.Join("spool").c_str(), 0750);

  auto agent = ztest::Child::Start({ztest::BinPath("zol-ops-agent"), "run", "-local", "-tasks", dir_.Join("tasks.json"),
                                    "-path", ztest::BinDir(), "-spoolpath", dir_.Join("spool"), "-minexecfreq", "1s",
                                    "-Xtsfuzz", "0"},
                                   options());
  ASSERT_TRUE(agent) << agent.error().text();

  std::map<std::string, int> byType;
  std::set<std::string> taskNames;
  int events = 0;
  auto take = [&](const tb::Message& m) {
    ++events;
    auto e = event::parse::Event(m.body);
    ASSERT_TRUE(e) << e.error().text() << "\n" << m.body;
    auto* p = dynamic_cast<const event::metric::Payload*>(e->Payload.get());
    ASSERT_NE(p, nullptr) << m.body;
    ASSERT_TRUE(p->Validate()) << m.body;
    EXPECT_EQ(p->CollectorName, "ops-agent");
    ASSERT_TRUE(p->Measurements && !p->Measurements->empty()) << m.body;
    const std::string type = p->Measurements->front().ResourceType;
    ++byType[type];
    for (const auto& ms : *p->Measurements) {
      EXPECT_EQ(ms.ResourceType, type);
      EXPECT_THAT(ms.ResourceID, ::testing::StartsWith("testhost:ops-agent"));
      if (type == "taskStatus") taskNames.insert(ms.Properties.at("taskName"));
      ASSERT_TRUE(ms.Metrics);
      std::set<std::string> names;
      for (const auto& x : *ms.Metrics) names.insert(x.Name);
      // The default -level 2: level-1 and level-2 metrics, none of level 3.
      if (type == "agentStatus") {
        EXPECT_EQ(names.size(), 17u);
        EXPECT_TRUE(names.count("numThreads") && names.count("tasksFailed") && !names.count("numCPU"));
      } else {
        EXPECT_EQ(names.size(), 13u);
        EXPECT_TRUE(names.count("pubTime") && names.count("execs") && !names.count("minSysTime"));
      }
    }
  };
  // The agent runs until it has published enough, however slow the machine:
  // four activity reports and two of the task statistics leave at least
  // three and one completed runs even when the shutdown cuts the last short.
  EXPECT_TRUE(ztest::WaitFor("4 agentStatus and 2 taskStatus events", [&] {
    while (auto m = q.Get(0ms)) take(*m);
    return ::testing::Test::HasFatalFailure() || (byType["agentStatus"] >= 4 && byType["taskStatus"] >= 2);
  }, 180s));
  ASSERT_FALSE(HasFatalFailure());
  agent->Signal(SIGTERM);
  auto end = agent->Wait(60s);
  ASSERT_EQ(end.exit_code, 0) << end.err;
  while (auto m = q.Get(1000ms)) {
    take(*m);
    ASSERT_FALSE(HasFatalFailure());
  }

  // One event per completed run of each internal task (a run cut short by
  // the shutdown may have published without being counted).
  const auto activity = stats("OpsAgentActivity").value("Execs", std::int64_t{0});
  const auto statistics = stats("OpsAgentTaskStatistics").value("Execs", std::int64_t{0});
  EXPECT_GE(activity, 3);
  EXPECT_GE(statistics, 1);
  EXPECT_GE(byType["agentStatus"], activity);
  EXPECT_LE(byType["agentStatus"], activity + 1);
  EXPECT_GE(byType["taskStatus"], statistics);
  EXPECT_LE(byType["taskStatus"], statistics + 1);
  EXPECT_EQ(events, byType["agentStatus"] + byType["taskStatus"]);
  EXPECT_EQ(taskNames, names_);
  // The kiv-stress tasks ran beside them.
  EXPECT_GE(stats("BenchTest2").value("Execs", std::int64_t{0}), 1);
  EXPECT_EQ(stats("OpsAgentActivity").value("ErrorCount", std::int64_t{-1}), 0);
}

}  // namespace
