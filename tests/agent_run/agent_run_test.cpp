// zol-ops-agent's scheduler run as a user would: a task list of shell
// scripts, `zol-ops-agent run -local` for a few seconds, then the statuses
// and counters it saved, the processes it left (none), and how it ended.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

bool alive(const std::string& pidText) {
  if (pidText.empty()) return false;
  std::ifstream f("/proc/" + pidText + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] != 'Z';
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class AgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each run's start is noted apart from its output, which is counted.
    script("ok.sh", "date +%s.%N >> '" + dir_.Join("ok.runs") + "'; echo '{\"n\": 1}'");
    script("fail.sh", "echo 'bad thing' >&2; exit 1");
    script("big.sh", "head -c 1048576 /dev/zero | tr '\\0' x");
    // The sleeps outlast every wait of the tests, so a process the agent
    // failed to end is still there to be seen.
    script("stubborn.sh", "trap '' TERM; echo $$ > \"$1\"; sleep 300; sleep 300");
    script("spawner.sh", "sleep 300 & echo $! > \"$1\"; echo started");
    script("sleeper.sh", "echo $$ > \"$1\"; exec sleep 300");
    script("env.sh", "echo \"$TASK_NAME|$TASK_NUMBER|$TASK_WORKINGDIR|$PWD|$A|$B\" > \"$1\"");
    dir_.WriteFile("bin/plain.txt", "not a program\n", 0644);
    ::mkdir(dir_.Join("bin/adir.sh").c_str(), 0755);
    ::mkdir(dir_.Join("spool").c_str(), 0750);
  }

  void script(const std::string& name, const std::string& body) {
    dir_.WriteFile("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }

  json task(const std::string& name, const std::string& command, const std::string& runType, json extra = {}) {
    json t = {{"version", 1},          {"taskName", name},       {"hostType", "any"},
              {"runType", runType},    {"frequency", "1s"},      {"maxRunTime", "0s"},
              {"timeOutAction", "cancel"}, {"errorAction", "cancel"}, {"command", command},
              {"commandType", "ext"},  {"publisherType", "none"}, {"publisherCommand", "none"}};
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
  }

  void writeList(const json& tasks) {
    json list = {{"resourceType", "taskmanager"}, {"managerName", "ops-agent"}, {"xmPgmVer", "1.3.104"},
                 {"version", "1"},                {"servType", "cluster"},      {"initRole", "NUVA"},
                 {"port", 7081},                  {"tasks", tasks},             {"osType", "linux"}};
    dir_.WriteFile("tasks.json", list.dump(2));
  }

  std::vector<std::string> args(std::vector<std::string> more) {
    std::vector<std::string> a = {ztest::BinPath("zol-ops-agent"), "run",      "-local",        "-tasks",
                                  dir_.Join("tasks.json"),         "-path",    dir_.Join("bin"), "-spoolpath",
                                  dir_.Join("spool"),              "-minexecfreq", "1s",        "-Xtsfuzz",
                                  "0"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  ztest::ChildOptions options() {
    ztest::ChildOptions o;
    o.cwd = dir_.path();
    o.timeout = 60s;
    o.env = {"KIV_HOSTNAME=testhost", "KIV_LOG_FORMAT=message", "HOME=" + dir_.path(),
             "KIV_PIDFILE=" + dir_.Join("agent.pid"), "TMPDIR=" + dir_.Join("tmp"), "KIV_DISABLE_DEPENDENCY_CHECK=1"};
    o.unset_env = {"KIV_CFGFILE", "CONSUL_HTTP_ADDR"};
    ::mkdir(dir_.Join("tmp").c_str(), 0700);
    return o;
  }

  // The saved state of one task: {"TTaskState": ..., "TTaskStats": ...}.
  json state(const std::string& name) {
    auto raw = dir_.ReadFile("spool/ops-agent/state/" + name + ".gob");
    if (!raw) {
      ADD_FAILURE() << "no state for " << name;
      return json::object();
    }
    return json::from_cbor(*raw);
  }
  std::string status(const std::string& name) { return state(name)["TTaskState"]["TaskStatus"]; }
  std::int64_t stat(const std::string& name, const std::string& field) {
    return state(name)["TTaskStats"][field].get<std::int64_t>();
  }

  std::string file(const std::string& rel) { return trim(dir_.ReadFile(rel).value_or("")); }
  // Whether agent.log shows every one of `texts` (a text given twice must
  // be there twice).
  bool logShows(const std::vector<std::string>& texts) {
    const std::string log = dir_.ReadFile("agent.log").value_or("");
    return std::all_of(texts.begin(), texts.end(), [&](const std::string& t) {
      long seen = 0;
      for (auto at = log.find(t); at != std::string::npos; at = log.find(t, at + 1)) ++seen;
      return seen >= std::count(texts.begin(), texts.end(), t);
    });
  }
  std::vector<std::string> filesIn(const std::string& rel) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join(rel), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::int64_t lines(const std::string& rel) {
    auto s = dir_.ReadFile(rel).value_or("");
    return std::count(s.begin(), s.end(), '\n');
  }

  ztest::TempDir dir_;
};

TEST_F(AgentRun, TasksRunOnTheirScheduleAndATermEndsThemAndSavesTheState) {
  writeList(json::array({
      task("okTask", "ok.sh", "periodic"),
      task("failTask", "fail.sh", "once"),
      task("bigTask", "big.sh", "once"),
      task("stubborn", "stubborn.sh", "once",
           {{"maxRunTime", "1s"}, {"commandArgs", dir_.Join("stubborn.pid")}}),
      task("spawner", "spawner.sh", "once",
           {{"maxRunTime", "1s"}, {"commandArgs", dir_.Join("grandchild.pid")}}),
      task("sleeper", "sleeper.sh", "periodic", {{"commandArgs", dir_.Join("sleeper.pid")}}),
      task("envTask", "env.sh", "once", {{"commandArgs", dir_.Join("env.out")}, {"environment", "A = 1; B=two words"}}),
      task("missing", "nosuch.sh", "once"),
      task("notExec", "plain.txt", "once"),
      task("aDir", "adir.sh", "once"),
  }));
  auto agent = ztest::Child::Start(args({}), options());
  ASSERT_TRUE(agent) << agent.error().text();
  // Stopped once the periodic task ran four times and the once-only tasks
  // show what they did.
  auto written = [&](const std::string& rel) { return !file(rel).empty(); };
  EXPECT_TRUE(ztest::WaitFor("four runs of okTask and the pid and output files", [&] {
    return lines("ok.runs") >= 4 && written("agent.pid") && written("sleeper.pid") && written("env.out") &&
           written("grandchild.pid") && !alive(file("grandchild.pid")) && written("stubborn.pid") &&
           !alive(file("stubborn.pid"));
  }, 120s));
  EXPECT_EQ(file("agent.pid"), std::to_string(agent->pid()));
  std::string sleeperPid = file("sleeper.pid");
  EXPECT_TRUE(alive(sleeperPid));
  EXPECT_FALSE(alive(file("grandchild.pid"))) << "the time limit ends the whole process group";
  EXPECT_FALSE(alive(file("stubborn.pid"))) << "SIGKILL follows a SIGTERM that is ignored";
  agent->Signal(SIGTERM);
  auto r = agent->Wait(60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Shut down requested"));
  EXPECT_THAT(r.err, HasSubstr("Server program ops-agent ended"));
  EXPECT_TRUE(ztest::WaitFor("the sleeper to end", [&] { return !alive(sleeperPid); }))
      << "the agent's tasks end with it";

  // A periodic task every second, the previous run's start counted: never
  // sooner, however late a run began. The shutdown leaves it waiting for its
  // next run (the next start makes that "Stopped") instead of starting it; a
  // term that comes during one of its runs (they are slow on a busy machine)
  // leaves it Killed.
  EXPECT_THAT(status("okTask"), ::testing::AnyOf("Sleeping", "Stopped", "Killed"));
  EXPECT_GE(stat("okTask", "Execs"), 4);
  EXPECT_LE(stat("okTask", "Execs"), lines("ok.runs") + 1);
  std::istringstream starts(file("ok.runs"));
  for (double at = 0, previous = -1; starts >> at; previous = at) {
    if (previous >= 0) {
      EXPECT_GE(at - previous, 0.5) << file("ok.runs");
    }
  }
  EXPECT_EQ(stat("okTask", "ErrorCount"), 0);
  EXPECT_EQ(stat("okTask", "MsgVolume"), 9);

  EXPECT_EQ(status("failTask"), "RanOnce");
  EXPECT_EQ(stat("failTask", "Execs"), 1);
  EXPECT_EQ(stat("failTask", "ErrorCount"), 1);
  EXPECT_EQ(stat("failTask", "StdErrCount"), 2);
  EXPECT_THAT(r.err, HasSubstr("Task program " + dir_.Join("bin/fail.sh") + " generated following messages on stderr"));

  EXPECT_EQ(stat("bigTask", "MsgVolume"), 1048576);
  EXPECT_EQ(status("bigTask"), "RanOnce");

  // Time limits end the whole group; "cancel" then disables the task.
  for (std::string name : {"stubborn", "spawner"}) {
    EXPECT_EQ(status(name), "Disabled") << name;
    EXPECT_EQ(stat(name, "TimeOuts"), 1) << name;
  }
  EXPECT_THAT(r.err, HasSubstr("-stubborn timed out after 1s status Disabled"));

  EXPECT_EQ(status("sleeper"), "Killed");

  // The run environment.
  std::string workDir = dir_.Join("spool/ops-agent/tasktemp/envTask");
  std::string envOut = file("env.out");
  EXPECT_THAT(envOut, HasSubstr("envTask|"));
  EXPECT_THAT(envOut, HasSubstr("|" + workDir + "|" + workDir + "|1|two words"));

  // Programs that cannot be run fail alone; the others go on.
  for (std::string name : {"missing", "notExec", "aDir"}) {
    EXPECT_EQ(status(name), "LocateFail") << name;
    EXPECT_EQ(stat(name, "ErrorCount"), 1) << name;
  }
  EXPECT_THAT(r.err, HasSubstr("Task program " + dir_.Join("bin/nosuch.sh") + " not found, check -path option"));
}

TEST_F(AgentRun, InterruptEndsTheAgentWithItsTasksKilled) {
  writeList(json::array({task("sleeper", "sleeper.sh", "periodic", {{"commandArgs", dir_.Join("sleeper.pid")}})}));
  auto agent = ztest::Child::Start(args({"-Xnowait"}), options());
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_TRUE(ztest::WaitFor("sleeper.pid", [&] { return !file("sleeper.pid").empty(); }));
  std::string pid = file("sleeper.pid");
  ASSERT_TRUE(alive(pid));
  agent->Signal(SIGINT);
  auto r = agent->Wait(60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(ztest::WaitFor("the sleeper to end", [&] { return !alive(pid); }));
  EXPECT_EQ(status("sleeper"), "Killed");
  EXPECT_THAT(r.err, HasSubstr("Shut down requested"));
}

TEST_F(AgentRun, CompletionLimitAndIdlePeriodsEndTheRun) {
  writeList(json::array({task("okTask", "ok.sh", "periodic")}));
  auto r = ztest::RunChild(args({"-Xnowait", "-Xmaxtasks", "3"}), options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Completed tasks reached maximum set by -Xmaxtasks option, tasks completed is 3"));
  EXPECT_GE(stat("okTask", "Execs"), 3);

  writeList(json::array({task("failTask", "fail.sh", "once")}));
  auto t0 = std::chrono::steady_clock::now();
  r = ztest::RunChild(args({"-period", "1"}), options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 11s);
  EXPECT_THAT(r.err, HasSubstr("Scheduler terminating due to number of time outs 11"));
  EXPECT_THAT(r.err, Not(HasSubstr("Shut down requested")));
}


// Runs with a publisher: a capture publisher writes its input to a file and
// exits with the code it was made with.
class AgentPublish : public AgentRun {
 protected:
  void SetUp() override {
    AgentRun::SetUp();
    script("metric.sh", "printf '%s\\n' '" + kPayload + "'");
    script("silent.sh", "exit 0");
    script("marker.sh", "date >> \"$1\"");
    script("pubok.sh", "cat > '" + dir_.Join("published.out") + "'; echo 'pub note' >&2; exit 0");
    script("pubfail.sh", "cat > '" + dir_.Join("failed.out") + "'; exit 1");
    script("pubnever.sh", "echo run >> '" + dir_.Join("never.out") + "'");
  }
  json published(const std::string& name, const std::string& command, const std::string& pub, json extra = {}) {
    json t = task(name, command, "once",
                  {{"publisherType", "capture"}, {"publisherCommand", pub}, {"publisherArgs", "-exchange zol.metric"}});
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
  }
  const std::string kPayload =
      R"({"version":1,"collectorName":"net","collectorVersion":"1.0","timeStamp":"2018-03-02T15:10:57.123456-05:00",)"
      R"("measurements":[{"resourceType":"nic","resourceId":"eth0","metrics":[{"name":"rx","unit":"B",)"
      R"("type":"counter","detailLevel":1,"value":12}]}]})";
};

TEST_F(AgentPublish, OutputIsPublishedAndAFailedPublishLeavesASpoolPair) {
  writeList(json::array({
      published("pubOk", "metric.sh", "pubok.sh", {{"environment", "next_task=reqTask"}}),
      published("pubFail", "metric.sh", "pubfail.sh"),
      published("silent", "silent.sh", "pubnever.sh"),
      published("noNext", "metric.sh", "pubok.sh", {{"environment", "next_task=nosuch"}}),
      task("reqTask", "marker.sh", "request", {{"commandArgs", dir_.Join("req.out")}}),
  }));
  // The log goes to a file, read while the agent runs.
  auto agent = ztest::Child::Start(args({"-Xnowait", "-loquacity", "8", "-log", dir_.Join("agent.log")}), options());
  ASSERT_TRUE(agent) << agent.error().text();
  // Every run is over once the follow-on task has run a second time (its
  // first run is the start of the agent) and the log shows the others end.
  // A run logs "ended <status>" and then, its statistics taken, "ended"
  // alone: the follow-on's second run is waited for by the latter.
  EXPECT_TRUE(ztest::WaitFor("every run to end", [&] {
    return lines("req.out") >= 2 && logShows({"-pubOk ended", "-pubFail ended", "-pubFail payload buffer saved",
                                              "-silent ended", "-noNext ended", "-reqTask ended\n",
                                              "-reqTask ended\n"});
  })) << dir_.ReadFile("agent.log").value_or("");
  agent->Signal(SIGTERM);
  auto r = agent->Wait(60s);
  r.err += dir_.ReadFile("agent.log").value_or("");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // The payload arrives byte-exact; the publisher's error output is counted.
  EXPECT_EQ(dir_.ReadFile("published.out").value_or(""), kPayload + "\n");
  EXPECT_EQ(status("pubOk"), "RanOnce");
  EXPECT_EQ(stat("pubOk", "ErrorCount"), 0);
  EXPECT_EQ(stat("pubOk", "StdErrCount"), 2);
  EXPECT_EQ(stat("pubOk", "MsgVolume"), static_cast<std::int64_t>(kPayload.size() + 1));
  EXPECT_THAT(r.err, HasSubstr("-pubOk Publisher program " + dir_.Join("bin/pubok.sh") + " error \npub note"));
  EXPECT_THAT(r.err, HasSubstr("-pubOk ended exit status 0 publisher exit status 0"));

  // The failed publish: counted, and the payload kept as a pair.
  EXPECT_EQ(dir_.ReadFile("failed.out").value_or(""), kPayload + "\n");
  EXPECT_EQ(status("pubFail"), "RanOnce");
  EXPECT_EQ(stat("pubFail", "ErrorCount"), 1);
  EXPECT_THAT(r.err, HasSubstr("-pubFail ended exit status 0 publisher exit status 1"));
  EXPECT_THAT(r.err, HasSubstr("-pubFail payload buffer saved " + std::to_string(kPayload.size()) + " bytes"));
  auto names = filesIn("spool/ops-agent/payloads");
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  std::string base = names[0].substr(0, names[0].size() - 4);
  EXPECT_THAT(base, ::testing::StartsWith("pubFail.T"));
  EXPECT_EQ(names[0], base + ".gob");
  EXPECT_EQ(names[1], base + ".json");
  EXPECT_EQ(dir_.ReadFile("spool/ops-agent/payloads/" + base + ".json").value_or(""), kPayload);
  json info = json::from_cbor(dir_.ReadFile("spool/ops-agent/payloads/" + base + ".gob").value_or(""));
  EXPECT_EQ(info["TaskName"], "pubFail");
  EXPECT_EQ(info["PubType"], "capture");
  EXPECT_EQ(info["PubPgm"], "pubfail.sh");
  EXPECT_EQ(info["PubParm"], "-exchange zol.metric");

  // No output: the publisher is not started and the run completes.
  EXPECT_FALSE(dir_.ReadFile("never.out").has_value());
  EXPECT_EQ(status("silent"), "RanOnce");
  EXPECT_EQ(stat("silent", "MsgVolume"), 0);
  EXPECT_THAT(r.err, HasSubstr("-silent produced no output"));
  EXPECT_THAT(r.err, HasSubstr("-silent ended exit status 0\n"));

  // The follow-on request task ran again, released by pubOk; a missing one
  // is only reported.
  EXPECT_EQ(status("reqTask"), "Held");
  EXPECT_EQ(stat("reqTask", "Execs"), 2) << r.err;
  EXPECT_EQ(lines("req.out"), 2);
  EXPECT_THAT(r.err, HasSubstr("taskCouldNotRequestFollowingTaskName"));
  EXPECT_EQ(status("noNext"), "RanOnce");
}

// A collector writing 1 GiB: the agent keeps only the run's output limit
// (twice: the publisher's input and the console's copy), so its peak
// resident size stays under 256 MiB; a cut payload is not published.
TEST_F(AgentPublish, AFloodingCollectorKeepsTheAgentsMemoryBounded) {
  script("flood.sh", "head -c 1073741824 /dev/zero | tr '\\0' x");
  writeList(json::array({published("flood", "flood.sh", "pubnever.sh")}));
  std::vector<std::string> a = args({"-Xnowait", "-Xmaxtasks", "1"});
  a.insert(a.begin(), {"/usr/bin/time", "-v"});
  auto o = options();
  o.timeout = 300s;
  auto r = ztest::RunChild(a, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::smatch m;
  static const std::regex rss("Maximum resident set size \\(kbytes\\): ([0-9]+)");
  ASSERT_TRUE(std::regex_search(r.err, m, rss)) << r.err;
  EXPECT_LT(std::stoll(m[1]), 256 * 1024);
  EXPECT_EQ(stat("flood", "MsgVolume"), std::int64_t(1) << 30);
  EXPECT_EQ(stat("flood", "ErrorCount"), 1);
  EXPECT_THAT(r.err, HasSubstr("-flood produced 1073741824 bytes, more than the 16777216 bytes a run keeps"));
  EXPECT_FALSE(dir_.ReadFile("never.out").has_value());
}

// Publishers that misbehave: each run ends with its status, the payload
// promised to the spool is kept whole, and the agent goes on.
TEST_F(AgentPublish, MisbehavingPublishersLoseNoPayload) {
  script("pubpartial.sh", "head -c 10 > '" + dir_.Join("partial.out") + "'; exit 1");
  script("pubquit.sh", "echo quit >> '" + dir_.Join("quit.out") + "'; exit 0");
  script("pubhang.sh", "trap '' TERM; echo $$ > '" + dir_.Join("hang.pid") + "'; exec sleep 60");
  writeList(json::array({
      published("partial", "metric.sh", "pubpartial.sh"),
      published("quit", "big.sh", "pubquit.sh"),
      published("hang", "metric.sh", "pubhang.sh", {{"maxRunTime", "1s"}}),
  }));
  auto agent = ztest::Child::Start(args({"-Xnowait", "-loquacity", "8", "-log", dir_.Join("agent.log")}), options());
  ASSERT_TRUE(agent) << agent.error().text();
  EXPECT_TRUE(ztest::WaitFor("every run to end", [&] {
    return filesIn("spool/ops-agent/payloads").size() >= 4 &&
           logShows({"-partial ended", "-quit ended", "-hang ended", "-hang timed out"});
  })) << dir_.ReadFile("agent.log").value_or("");
  std::string hangPid = file("hang.pid");
  agent->Signal(SIGTERM);
  auto r = agent->Wait(60s);
  r.err += dir_.ReadFile("agent.log").value_or("");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(alive(hangPid)) << "SIGKILL follows the publisher's ignored SIGTERM";

  // The whole payload is spooled for both failed publishes.
  auto names = filesIn("spool/ops-agent/payloads");
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  for (const std::string task : {"partial", "hang"}) {
    auto it = std::find_if(names.begin(), names.end(),
                           [&](const std::string& n) { return n.rfind(task + ".T", 0) == 0 && n.ends_with(".json"); });
    ASSERT_NE(it, names.end()) << task;
    EXPECT_EQ(dir_.ReadFile("spool/ops-agent/payloads/" + *it).value_or(""), kPayload) << task;
  }
  EXPECT_EQ(file("partial.out"), kPayload.substr(0, 10));
  EXPECT_EQ(status("partial"), "RanOnce");

  // A publisher that reads nothing and exits: the run completes.
  EXPECT_EQ(file("quit.out"), "quit");
  EXPECT_EQ(status("quit"), "RanOnce");
  EXPECT_EQ(stat("quit", "ErrorCount"), 0);
  EXPECT_THAT(r.err, HasSubstr("-quit ended exit status 0 publisher exit status 0"));

  // The publisher's own time limit ends it; the run is a time-out.
  EXPECT_EQ(status("hang"), "Disabled");
  EXPECT_EQ(stat("hang", "TimeOuts"), 1);
  EXPECT_THAT(r.err, HasSubstr("-hang ended exit status 0 publisher signal: killed"));
  EXPECT_THAT(r.err, HasSubstr("-hang timed out after 1s status Disabled"));
}

// Piped runs: the collector's output streams through a pipe into the
// publisher while both run; nothing is spooled and no run waits on an end of
// the pipe the agent still holds.
class AgentPipe : public AgentPublish {
 protected:
  json piped(const std::string& name, const std::string& command, const std::string& pub, json extra = {}) {
    json t = published(name, command, pub, {{"runType", "periodic_pipe"}, {"frequency", "60s"}});
    for (auto& [k, v] : extra.items()) t[k] = v;
    return t;
  }
  // Runs the list until `done` holds and the log shows every one of
  // `ended` (the ends of the runs the test looks at), then stops the agent
  // with SIGTERM and returns its log. The log goes to a file: a pipe nobody
  // reads before the end would stall the agent.
  std::string runUntil(const std::function<bool()>& done, const std::vector<std::string>& ended) {
    auto agent = ztest::Child::Start(args({"-loquacity", "8", "-log", dir_.Join("agent.log")}), options());
    if (!agent) {
      ADD_FAILURE() << agent.error().text();
      return "";
    }
    EXPECT_TRUE(ztest::WaitFor("the runs to end", [&] { return done() && logShows(ended); }))
        << dir_.ReadFile("agent.log").value_or("");
    agent->Signal(SIGTERM);
    auto r = agent->Wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.err + dir_.ReadFile("agent.log").value_or("");
  }
};

TEST_F(AgentPipe, ThePayloadStreamsThroughAndFailuresEndEachRunAlone) {
  script("pipecap.sh", "cat > '" + dir_.Join("pipe.out") + "'; printf ack; exit 0");
  script("pipefail.sh", "cat > '" + dir_.Join("pipefail.out") + "'; echo 'no broker' >&2; exit 1");
  script("pipecount.sh", "wc -c > '" + dir_.Join("count.out") + "'");
  script("pipequit.sh", "exit 0");
  script("flood1m.sh", "exec head -c 1048576 /dev/zero");
  script("noisy.sh", "head -c 98304 /dev/zero | tr '\\0' e >&2; printf '%s\\n' '" + kPayload + "'");
  script("pipenoisy.sh", "cat > '" + dir_.Join("noisy.out") + "'");
  script("flood64.sh", "head -c 67108864 /dev/zero | tr '\\0' x");
  script("early.sh", "printf early; exec >&-; sleep 1; echo closed >&2");
  script("pipeearly.sh", "cat > '" + dir_.Join("early.out") + "'");
  script("alone.sh", "echo alone; echo ran >> '" + dir_.Join("alone.out") + "'");
  dir_.WriteFile("bin/badinterp.sh", "#!/nonexistent/sh\n", 0755);
  script("pubwaits.sh", "echo $$ > '" + dir_.Join("pubwaits.pid") + "'; exec sleep 30");
  // A publisher that fails without reading, once the payload waits in the
  // pipe.
  script("marked.sh", "printf '%s\\n' '" + kPayload + "'; touch '" + dir_.Join("marked") + "'");
  script("pubrefuses.sh", "while [ ! -e '" + dir_.Join("marked") + "' ]; do sleep 0.05; done; touch '" +
                              dir_.Join("refused") + "'; exit 1");
  writeList(json::array({
      piped("pipeOk", "metric.sh", "pipecap.sh"),
      piped("pipeFail", "metric.sh", "pipefail.sh"),
      piped("pipeBig", "flood64.sh", "pipecount.sh"),
      piped("pipeQuit", "flood1m.sh", "pipequit.sh"),
      piped("pipeNoisy", "noisy.sh", "pipenoisy.sh", {{"maxRunTime", "30s"}}),
      piped("pipeEarly", "early.sh", "pipeearly.sh"),
      piped("pipeAlone", "alone.sh", "none", {{"publisherType", "none"}}),
      piped("pipeMissing", "metric.sh", "nosuch.sh"),
      piped("collectorNoStart", "badinterp.sh", "pubwaits.sh"),
      piped("publisherNoStart", "metric.sh", "badinterp.sh"),
      piped("pipeRefuses", "marked.sh", "pubrefuses.sh"),
  }));
  std::string err = runUntil(
      [&] {
        return !file("pipe.out").empty() && !file("pipefail.out").empty() && !file("count.out").empty() &&
               !file("noisy.out").empty() && !file("alone.out").empty() && dir_.ReadFile("early.out").has_value() &&
               dir_.ReadFile("refused").has_value();
      },
      {"-pipeOk ended", "-pipeFail ended", "-pipeBig ended", "-pipeQuit ended", "-pipeNoisy ended",
       "-pipeEarly ended", "-pipeAlone ended", "bin/nosuch.sh not found",
       "Task program " + dir_.Join("bin/badinterp.sh") + " start failure",
       "Publisher program " + dir_.Join("bin/badinterp.sh") + " start failure"});

  // The payload arrives byte-exact; the volume is what the publisher wrote.
  EXPECT_EQ(dir_.ReadFile("pipe.out").value_or(""), kPayload + "\n");
  EXPECT_EQ(stat("pipeOk", "Execs"), 1);
  EXPECT_EQ(stat("pipeOk", "ErrorCount"), 0);
  EXPECT_EQ(stat("pipeOk", "MsgVolume"), 3);
  EXPECT_THAT(err, HasSubstr("-pipeOk ended exit status 0 publisher exit status 0"));
  EXPECT_THAT(err, HasSubstr("-pipeOk Unhandled publisher output \nack"));

  // A failed publish is counted and nothing is spooled.
  EXPECT_EQ(dir_.ReadFile("pipefail.out").value_or(""), kPayload + "\n");
  EXPECT_EQ(stat("pipeFail", "ErrorCount"), 1);
  EXPECT_EQ(stat("pipeFail", "StdErrCount"), 2);
  EXPECT_THAT(err, HasSubstr("-pipeFail ended exit status 0 publisher exit status 1"));
  EXPECT_THAT(err, HasSubstr("Publisher program " + dir_.Join("bin/pipefail.sh") + " error \nno broker"));
  EXPECT_TRUE(filesIn("spool/ops-agent/payloads").empty());
  // What a failed publisher left unread is said, in bytes: none for one
  // that read it all, the whole payload for one that read nothing.
  EXPECT_THAT(err, HasSubstr("-pipeFail publisher failed, 0 bytes of the stream left unread were not published"));
  EXPECT_THAT(err, HasSubstr("-pipeRefuses publisher failed, " + std::to_string(kPayload.size() + 1) +
                             " bytes of the stream left unread were not published"));
  EXPECT_THAT(err, Not(HasSubstr("-pipeOk publisher failed")));

  // A payload beyond what a buffered run keeps passes whole.
  EXPECT_EQ(file("count.out"), "67108864");
  EXPECT_EQ(stat("pipeBig", "ErrorCount"), 0);

  // A publisher that reads nothing and exits: the collector's next write
  // breaks the pipe, and the run ends at once.
  EXPECT_THAT(err, HasSubstr("-pipeQuit ended signal: broken pipe publisher exit status 0"));
  EXPECT_EQ(stat("pipeQuit", "ErrorCount"), 1);

  // More error output than a pipe holds while the payload streams: both
  // are read at once, so neither process waits on the other.
  EXPECT_EQ(dir_.ReadFile("noisy.out").value_or(""), kPayload + "\n");
  EXPECT_EQ(stat("pipeNoisy", "TimeOuts"), 0);
  EXPECT_THAT(err, HasSubstr("-pipeNoisy ended exit status 0 publisher exit status 0"));

  // A collector that closes its output early: the publisher ends with what
  // it had, and the run waits for the collector.
  EXPECT_EQ(dir_.ReadFile("early.out").value_or(""), "early");
  EXPECT_THAT(err, HasSubstr("-pipeEarly ended exit status 0 publisher exit status 0"));

  // Without a publisher the collector runs alone, its output discarded.
  EXPECT_EQ(file("alone.out"), "ran");
  EXPECT_EQ(stat("pipeAlone", "MsgVolume"), 0);
  EXPECT_THAT(err, HasSubstr("-pipeAlone ended exit status 0\n"));

  EXPECT_EQ(status("pipeMissing"), "LocateFail");
  EXPECT_THAT(err, HasSubstr("Publisher program " + dir_.Join("bin/nosuch.sh") + " not found"));

  // Programs that are found but cannot start; a publisher already started
  // for a collector that cannot is not left behind.
  EXPECT_EQ(status("collectorNoStart"), "StartFail");
  EXPECT_THAT(err, HasSubstr("Task program " + dir_.Join("bin/badinterp.sh") + " start failure fork/exec"));
  EXPECT_FALSE(alive(file("pubwaits.pid")));
  EXPECT_EQ(status("publisherNoStart"), "StartFail");
  EXPECT_THAT(err, HasSubstr("Publisher program " + dir_.Join("bin/badinterp.sh") + " start failure fork/exec"));
}

// Processes that outlive the time limit: both groups are ended, so neither
// a collector's background child holding the pipe nor a publisher's child
// holding its output keeps the run waiting.
TEST_F(AgentPipe, TheTimeLimitEndsBothSidesAndWhatTheyStarted) {
  script("forker.sh", "sleep 30 & echo $! > '" + dir_.Join("forker.pid") + "'; echo started");
  script("drain.sh", "cat > /dev/null");
  // A publisher that reads its input, leaves a child holding its output
  // and exits 0.
  for (std::string name : {"pubforker", "pubforker2"})
    script(name + ".sh", "cat > /dev/null; sleep 30 & echo $! > '" + dir_.Join(name + ".pid") + "'; exit 0");
  script("pubsleep.sh", "trap '' TERM; echo $$ > '" + dir_.Join("pubsleep.pid") + "'; exec sleep 60");
  writeList(json::array({
      piped("forks", "forker.sh", "drain.sh", {{"maxRunTime", "1s"}}),
      piped("pubForks", "metric.sh", "pubforker.sh", {{"maxRunTime", "1s"}, {"timeOutAction", "restart"}}),
      piped("neverReads", "big.sh", "pubsleep.sh", {{"maxRunTime", "1s"}}),
      published("bufForks", "metric.sh", "pubforker2.sh", {{"maxRunTime", "1s"}}),
  }));
  auto t0 = std::chrono::steady_clock::now();
  std::string err = runUntil([&] { return !file("pubsleep.pid").empty() && !file("pubforker2.pid").empty(); },
                             {"-forks timed out", "-neverReads timed out", "-bufForks timed out", "-pubForks timed out",
                              "-pubForks timed out"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);

  for (std::string pid : {"forker.pid", "pubforker.pid", "pubsleep.pid", "pubforker2.pid"})
    EXPECT_FALSE(alive(file(pid))) << pid;
  for (std::string name : {"forks", "neverReads"}) {
    EXPECT_EQ(status(name), "Disabled") << name;
    EXPECT_GE(stat(name, "TimeOuts"), 1) << name;
    EXPECT_THAT(err, HasSubstr("-" + name + " timed out after 1s status Disabled"));
  }
  // "restart" runs it again on the scheduler's next pass.
  EXPECT_GE(stat("pubForks", "Execs"), 2);
  EXPECT_THAT(err, HasSubstr("-pubForks timed out after 1s status Stopped"));

  // The buffered run's publisher is ended with its group the same way.
  EXPECT_EQ(status("bufForks"), "Disabled");
  EXPECT_THAT(err, HasSubstr("-bufForks timed out after 1s status Disabled"));
}

}  // namespace
