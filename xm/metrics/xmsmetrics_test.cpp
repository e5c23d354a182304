/*
 * Checks the metric payloads of the two samplers: the agent's tasks counted by status, and the run
 * statistics of each task. A fixture fills a manager with six tasks of different statuses and
 * fixes the host name, time zone and clock. The tests then set the shared options in u, sample
 * into strings, and compare the text with a golden file, pass it to the event parser or read it
 * back as JSON. Options have to be set before sampling, because the payload depends on their
 * values at that moment.
 */
#include "xm/metrics/xmsmetrics.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/core/env.h"
#include "common/event/metric/metric.h"
#include "common/event/parse/parse.h"
#include "testing/test_support.h"
#include "xm/exec/xmwait_testenv.h"
#include "xm/metrics/xmstat.h"
#include "xm/metrics/xmtaskstat.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// The names of the metrics of the first measurement.
std::vector<std::string> metricNames(const std::string& payload) {
  std::vector<std::string> names;
  // The payload must be valid JSON with at least one measurement: parse throws on bad text, and
  // operator[] on a const json requires the key or index to exist.
  const json p = json::parse(payload);
  for (const auto& m : p["measurements"][0]["metrics"]) names.push_back(m["name"]);
  return names;
}

// Both payloads of one option setting. The form is the label in the golden text and in failure
// messages, and pretty tells a test whether to expect line breaks.
struct Sample {
  std::string form, agent, tasks;
  bool pretty;
};

// The tests rely on the order of the tasks: index 1 is Busy, the one with statistics, and index 2
// is Napping.
class AgentMetrics : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing TZ in the environment is not enough; the tzset call that follows makes the C
    // library read it.
    env_.Set("TZ", "UTC");
    env_.Set("KIV_HOSTNAME", "testhost");
    ::tzset();
    u.name = "ops-agent";
    add("Idle", kStopped);
    add("Busy", kActive);
    add("Napping", kSleeping);
    add("Held", kHeld);
    add("Off", kDisabled);
    add("Broken", kTaskFail);
    TaskInfo& t = m_.Tasks[1];
    t.ErrorCount = 2;
    t.PubErrors = 1;
    t.PubSuccesses = 7;
    t.TimeOuts = 1;
    t.TotalTimeOuts = 3;
    t.MsgVolume = 512;
    t.TotalVolume = 4096;
    t.AvgVolume = 585.5;
    t.SystemTime = 0.01;
    t.UserTime = 0.125;
    // Reported in seconds, so this appears as 0.25.
    t.PubTime = std::chrono::milliseconds(250);
    t.Execs = 8;
    t.TotalExecs = 8;
    // The averages below fit these totals: 0.5 over 8 runs is 0.0625, and 1.5 over 8 runs is
    // 0.1875.
    t.TotalSysTime = 0.5;
    t.TotalUserTime = 1.5;
    t.AvgSysTime = 0.0625;
    t.AvgUserTime = 0.1875;
    t.MaxSysTime = 0.2;
    t.MaxUserTime = 0.4;
    t.MinSysTime = 0.001;
    t.MinUserTime = 0.05;
  }
  // The tests leave changed values in u, which outlives the fixture; this call is the only step
  // here that deals with the options between tests.
  void TearDown() override { registerOptions(); }

  void add(const std::string& name, std::string_view status) {
    TaskInfo t;
    t.TaskName = name;
    setTaskStatus(t, status);
    m_.Tasks.append(t);
  }

  // The two payloads at each -level, compact and indented.
  std::vector<Sample> samples(Txmanager& tasksOf, const std::function<TXmMetrics()>& make);

  // A builder whose host-dependent fields are fixed.
  TXmMetrics builder() {
    TXmMetrics b = newIntervalMetrics();
    b.DeploymentId = "dep1";
    b.Properties = {{"hostname", "testhost"}, {"publisher", "zol-event-pub"}, {"user", "tester"}};
    return b;
  }

  // Destroyed after env_, so the zone is read again once TZ is restored.
  struct ZoneReset {
    ~ZoneReset() { ::tzset(); }
  } zoneReset_;
  ztest::EnvGuard env_;
  // The fraction is in nanoseconds, so 250000000 gives the ".250000" expected in the time stamps.
  testenv::ManualClock clock_{core::Time::FromDate(2026, 6, 1, 10, 7, 0, 250000000, core::Zone::UTC())};
  Txmanager m_;
};

// Gives six samples, levels 1 to 3, each compact and then indented. The options are set before
// make is called, so a new builder already finds them in place. Afterwards u stays at level 3 and
// indented. The agent payload is always taken from m_, only the task payload from tasksOf.
std::vector<Sample> AgentMetrics::samples(Txmanager& tasksOf, const std::function<TXmMetrics()>& make) {
  std::vector<Sample> out;
  for (std::int64_t level : {1, 2, 3}) {
    for (bool pretty : {false, true}) {
      u.level = level;
      u.pretty = pretty;
      TXmMetrics agent = make(), tasks = make();
      Sample s{"-level " + std::to_string(level) + (pretty ? " -pretty" : ""), "", "", pretty};
      EXPECT_TRUE(sampleTaskMetrics(m_, agent, &s.agent));
      EXPECT_TRUE(sampleTasks(tasksOf, tasks, &s.tasks));
      out.push_back(std::move(s));
    }
  }
  return out;
}

// The memory figures differ from run to run: their values are masked.
std::string maskMemory(const std::string& text) {
  // The quotes around the name keep "sys" from matching "systemTime", and [^}]* keeps the match
  // inside one metric object. The optional blank covers both layouts, so "value":123 and "value":
  // 123 both end in <n>.
  static const std::regex figure(
      R"re(("name": ?"(sys|alloc|mallocs|frees|heapSys|heapIdle|heapInuse|heapReleased|stackInuse|stackSys|mSpanInuse|mSpanSys|mCacheInuse|mCacheSys|buckHashSys|gCCPUFraction|numCPU|numThreads)"[^}]*"value": ?)[-0-9.e+]+)re");
  return std::regex_replace(text, figure, "$1<n>");
}

TEST_F(AgentMetrics, PayloadsAtEachLevelCompactAndPretty) {
  // Two tasks show every taskStatus row; the agent counts all six.
  Txmanager two;
  two.Tasks.append(m_.Tasks[0]);
  two.Tasks.append(m_.Tasks[1]);
  std::string all;
  for (const Sample& s : samples(two, [this] { return builder(); })) {
    all += "== " + s.form + "\n" + maskMemory(s.agent) + "\n" + maskMemory(s.tasks) + "\n";
    EXPECT_EQ(s.agent.find('\n') == std::string::npos, !s.pretty);
  }
  ztest::ExpectGolden(all, "xm/testdata/metrics.golden");
}

TEST_F(AgentMetrics, EveryPayloadPassesTheEventValidation) {
  // Under UTC a time stamp must still carry "+00:00" and six fraction
  // digits, not "Z": the event parser refuses anything else.
  for (const Sample& s : samples(m_, &newIntervalMetrics)) {
    for (const std::string* p : {&s.agent, &s.tasks}) {
      auto parsed = event::parse::Payload("metric", *p);
      ASSERT_TRUE(parsed) << s.form << ": " << parsed.error().text() << "\n" << *p;
      EXPECT_EQ(json::parse(*p)["timeStamp"], "2026-06-01T10:07:00.250000+00:00");
    }
  }
  TXmMetrics b = builder();
  b.TimeStamp = "2026-06-01T10:07:00.25Z";
  std::string z;
  ASSERT_TRUE(b.emitMetrics(&z));
  EXPECT_FALSE(event::parse::Payload("metric", z)) << "the check must refuse a Z time stamp";
}

TEST_F(AgentMetrics, DetailLevelsCountsAndResourceIds) {
  u.level = 1;
  TXmMetrics b = builder();
  std::string a;
  ASSERT_TRUE(sampleTaskMetrics(m_, b, &a));
  EXPECT_THAT(metricNames(a),
              ::testing::ElementsAre("tasksStopped", "tasksActive", "tasksSleeping", "tasksFailed", "sys", "alloc"));
  // The builder was made at level 1 and is used again, so the level has to be read while sampling.
  // The 26 metrics are 6 of level 1, 11 of level 2 and 9 of level 3.
  u.level = 3;
  ASSERT_TRUE(sampleTaskMetrics(m_, b, &a));
  EXPECT_EQ(metricNames(a).size(), 26u);
  // Held and a failure status count as failed; the counts stay for the console.
  EXPECT_EQ(m_.TasksFailed.load(), 2);
  EXPECT_EQ(m_.TasksDisabled.load(), 1);
  EXPECT_EQ(m_.tasksTotal.load(), 6);
  EXPECT_EQ(b.Measurements.size(), 1u) << "each sampling starts afresh";

  for (std::string name : {"a1", "a2"}) {
    // Set before the builders are made, since the name must reach collectorName as well as the
    // resource ids.
    u.name = name;
    TXmMetrics agent = newIntervalMetrics(), tasks = newIntervalMetrics();
    std::string p, q;
    ASSERT_TRUE(sampleTaskMetrics(m_, agent, &p));
    ASSERT_TRUE(sampleTasks(m_, tasks, &q));
    json jp = json::parse(p), jq = json::parse(q);
    EXPECT_EQ(jp["collectorName"], name);
    EXPECT_EQ(jp["collectorVersion"], "1.3.104");
    EXPECT_EQ(jp["measurements"][0]["resourceId"], "testhost:" + name);
    EXPECT_EQ(jq["measurements"].size(), 6u);
    // The id joins the host name and the resource values in the order they were added: agent name,
    // then task name.
    EXPECT_EQ(jq["measurements"][1]["resourceId"], "testhost:" + name + ":Busy");
    EXPECT_EQ(jq["measurements"][1]["properties"], json({{"agentName", name}, {"taskName", "Busy"}}));
    EXPECT_EQ(jp["properties"]["user"], core::UserName(::geteuid()));
    EXPECT_EQ(jp["properties"]["publisher"], "zol-event-pub");
    EXPECT_EQ(jp["properties"]["hostname"], "testhost");
  }
}

TEST_F(AgentMetrics, AnEmptyListOrABadValueLeavesTheBufferAlone) {
  Txmanager empty;
  TXmMetrics b = builder();
  std::string buf = "kept";
  auto r = sampleTasks(empty, b, &buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No tasks defined");
  EXPECT_EQ(buf, "kept");

  // One bad figure in one task must fail the whole payload. avgVolume is a level 1 row, so it is
  // reported even at the lowest level tested.
  m_.Tasks[2].AvgVolume = std::numeric_limits<double>::quiet_NaN();
  r = sampleTasks(m_, b, &buf);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("NaN"));
  EXPECT_EQ(buf, "kept");
}

}  // namespace
}  // namespace xm
