// kiv-event-sweep run as an operator or the agent's hourly task runs it:
// the command line, the age and delete rules, broken and foreign pairs, and
// pairs made by the agent's spool writer republished to the test broker.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "eventpub/eventpub_testenv.h"
#include "testing/broker_testenv.h"
#include "testing/test_support.h"
#include "xm/exec/xmpubinfo.h"
#include "xm/model/xmstatus.h"
#include "xm/options/xmoptions.h"
#include "xp/xppubinfo.h"

namespace {

namespace fs = std::filesystem;
namespace tb = ztest::broker;
namespace te = eventpub::testenv;
using nlohmann::json;

const std::string kNoBroker = "KIV_AMQP_URI=amqp://guest:guest@127.0.0.1:1/";

// The sweeper with plain message records, no Consul and nothing of the
// caller's spool, broker or log settings unless `env` gives them.
ztest::ChildResult sweep(const std::vector<std::string>& args, std::vector<std::string> env = {},
                         const std::string& cwd = "") {
  std::vector<std::string> argv{ztest::BinPath("kiv-event-sweep")};
  argv.insert(argv.end(), args.begin(), args.end());
  env.insert(env.begin(), {"KIV_LOG_FORMAT=message", "CONSUL_HTTP_ADDR=127.0.0.1:1", "KIV_HOSTNAME=testhost"});
  return ztest::RunChild(argv, {.env = env,
                                .unset_env = {"KIV_SPOOL_LOC", "KIV_AMQP_URI", "KIV_LOG_LEVEL", "KIV_LOG_ENABLE",
                                              "KIV_AMQP_EXCHANGE_DECLARE_PASSIVE", "LC_ALL", "LANG"},
                                .timeout = std::chrono::seconds(60),
                                .cwd = cwd});
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The last line of a text.
std::string lastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') + 1);
}

std::set<std::string> filesIn(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

void setAge(const std::string& path, std::chrono::seconds age) {
  const auto then = std::chrono::system_clock::now() - age;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A spool root with its payloads directory.
class Sweep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(ztest::BinPath("kiv-event-sweep")));
    fs::create_directories(payloads());
  }

  std::string payloads() const { return root_.Join("payloads"); }
  std::string at(const std::string& name) const { return payloads() + "/" + name; }

  // A pair <base>.json / <base>.gob whose record names `pubParm`, both
  // files `age` old.
  void pair(const std::string& base, const std::string& pubParm, const std::string& payload,
            std::chrono::seconds age = std::chrono::seconds(60)) {
    root_.WriteFile("payloads/" + base + ".json", payload, 0640);
    root_.WriteFile("payloads/" + base + ".gob",
                    xp::EncodePubInfo({7, 8, base, "amqp", "zol-event-pub", pubParm}), 0640);
    setAge(at(base + ".json"), age);
    setAge(at(base + ".gob"), age);
  }

  // Options that publish to a file in the root.
  std::string toFile() const { return "-fname " + out() + " -type metric"; }
  std::string out() const { return root_.Join("out.json"); }
  std::vector<std::string> published() const {
    std::vector<std::string> lines;
    auto text = root_.ReadFile("out.json");
    if (!text) return lines;
    for (std::size_t pos = 0, nl; (nl = text->find('\n', pos)) != std::string::npos; pos = nl + 1)
      lines.push_back(text->substr(pos, nl - pos));
    return lines;
  }

  ztest::TempDir root_;
};

TEST_F(Sweep, CommandLine) {
  fs::create_directories(root_.Join("bare"));
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int code;
    std::string out, err;  // parts of each
  } cases[] = {
      {{}, {}, 3, "Missing kiv-event-sweep sub-command name.\n", ""},
      {{"-path", payloads()}, {}, 3, "", "Invalid sub-command  specified for kiv-event-sweep"},
      {{"sweep"}, {}, 3, "", "Invalid sub-command sweep specified for kiv-event-sweep"},
      {{"-help"}, {}, 0, "kiv-event-sweep - Help\n\nUsage: kiv-event-sweep < help | version | list | run >", ""},
      {{"HELP", "-verbose"}, {}, 0, "Help for kiv-event-sweep, Vesion - 1.3.9, Build Date - ", ""},
      {{"help", "-verbose"}, {}, 0, "  -age duration (set 120h0m0s) (default 120h0m0s) \n\tRepublish files newer", ""},
      // Which path is which: the root the agent names, not its -spoolpath.
      {{"help", "-verbose"}, {}, 0, "The sweep path is an agent's spool root: <spoolpath>/<name>, the agent's\n", ""},
      {{"help", "-verbose"}, {}, 0, "\tKIV_SPOOL_LOC   the spool root, <spoolpath>/<name> of the agent\n", ""},
      {{"-v"}, {}, 0, "Command    - kiv-event-sweep\nVersion    - 1.3.9", ""},
      {{"list", "-bogus"}, {}, 2, "", "flag provided but not defined: -bogus\nUsage:\n  -age duration\n"},
      {{"list", "-age", "soon"}, {}, 2, "", "invalid value \"soon\" for flag -age: "},
      {{"list", "-debug", "-age=1h", "-path", payloads()}, {}, 0,
       "Specified kiv-event-sweep sub-command is: list\nSpecified kiv-event-sweep options are:\n\tage value: 1h0m0s \n"
       "\tdebug value: true \n\tpath value: " + payloads() + " \n",
       "Program kiv-event-sweep ended with return code 0"},
      // -pathvar replaces -path even when its variable is unset; the spool
      // root then comes from KIV_SPOOL_LOC.
      {{"list", "-verbose", "-path", "/nowhere", "-pathvar", "ZOL_TEST_UNSET_VAR"}, {"KIV_SPOOL_LOC=" + root_.path()},
       0, "", "Selected path: " + root_.path() + "\nMaximum file age kept: 120h0m0s\nList of files:\n"},
      {{"list", "-verbose"}, {}, 0, "", "Selected path: " + root_.path() + "\n"},
      // A wrong sweep path is named, then the run ends normally.
      {{"run", "-path", "/nowhere"}, {}, 0, "", "Sweep path /nowhere does not exist\n"},
      {{"run", "-quiet", "-path", "/nowhere/payloads"}, {}, 0, "", "Sweep path /nowhere/payloads does not exist\n"},
      {{"list", "-path", root_.Join("bare")}, {}, 0, "", "Sweep path " + root_.Join("bare") + " has no payloads directory\n"},
      {{"run", "-path", root_.Join("bare")}, {}, 0, "",
       "Program kiv-event-sweep ended with return code 0\nPairs republished: 0, failed: 0, deleted: 0\n"},
  };
  for (const auto& c : cases) {
    auto r = sweep(c.args, c.env, root_.path());
    const std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_code, c.code) << name << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out, c.out)) << name << ": " << r.out;
    EXPECT_TRUE(has(r.err, c.err)) << name << ": " << r.err;
  }
  auto quiet = sweep({"run", "-quiet", "-path", "/nowhere"});
  EXPECT_FALSE(has(quiet.err, "Program kiv-event-sweep")) << quiet.err;
}

TEST_F(Sweep, AgeAndDelete) {
  const std::string m = te::Metric("young");
  struct Case {
    std::vector<std::string> args;
    std::set<std::string> left;
    std::size_t published;
    std::vector<std::string> records;
  } cases[] = {
      {{"list"}, {"Old.gob", "Old.json", "Young.gob", "Young.json"}, 0,
       {"Would re-publish: " + at("Young.json"), "Would delete " + at("Old.json") + " "}},
      // list never deletes, whatever -delete says.
      {{"list", "-delete"}, {"Old.gob", "Old.json", "Young.gob", "Young.json"}, 0,
       {"Would delete " + at("Old.json") + " "}},
      {{"run"}, {"Old.gob", "Old.json"}, 1,
       {"Re-publishing: " + at("Young.json"), "Would delete " + at("Old.json"),
        "Pairs republished: 1, failed: 0, deleted: 0"}},
      {{"run", "-delete"}, {}, 1, {"Deleting: " + at("Old.json"), "Pairs republished: 1, failed: 0, deleted: 1"}},
      {{"run", "-delete", "-verbose"}, {}, 1,
       {"Re-publishing: " + at("Young.json") + " Age: 1m", "Deleting: " + at("Old.json") + " Age: 3h0m", " Size: "}},
      // Another extension selects nothing of the pairs.
      {{"run", "-delete", "-type", ".txt"}, {"Old.gob", "Old.json", "Young.gob", "Young.json"}, 0, {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(payloads());
    fs::remove(out());
    fs::create_directories(payloads());
    pair("Young", toFile(), m, std::chrono::seconds(60));
    pair("Old", toFile(), te::Metric("old"), std::chrono::hours(3));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-age", "2h", "-path", root_.path()});
    auto r = sweep(args);
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.err;
    EXPECT_EQ(filesIn(payloads()), c.left) << name << "\n" << r.err;
    ASSERT_EQ(published().size(), c.published) << name << "\n" << r.err;
    for (const auto& line : published()) {
      auto e = json::parse(line);
      EXPECT_EQ(e["payload"], json::parse(m)) << name;
    }
    for (const auto& rec : c.records) EXPECT_TRUE(has(r.err, rec)) << name << ": " << rec << "\n" << r.err;
    if (c.args[0] == "run") {
      EXPECT_TRUE(has(lastLine(r.err), "Pairs republished: ")) << name << "\n" << r.err;
    }
  }
}

TEST_F(Sweep, NumbersKeepTheirDigits) {
  const std::string numbers =
      "[9007199254740992,9007199254740993,12345678901234567,-9007199254740993,9223372036854775807,"
      "-9223372036854775808,18446744073709551615,0.1,1e+21]";
  pair("Big", "-fname " + out() + " -type application/x-orders", R"({"n":)" + numbers + "}");
  auto r = sweep({"run", "-path", root_.path()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(published().size(), 1u) << r.err;
  EXPECT_TRUE(has(published()[0], R"("payload":{"n":)" + numbers + "}")) << published()[0];
}

TEST_F(Sweep, BrokenPairsAreReportedAndTheWalkGoesOn) {
  const std::string m1 = te::Metric("one"), m2 = te::Metric("two");
  root_.WriteFile("payloads/A.json", m1, 0640);  // no state record
  pair("B", toFile(), m1);
  root_.WriteFile("payloads/B.gob", xp::EncodePubInfo({1, 2, "B", "amqp", "zol-event-pub", toFile()}).substr(0, 20),
                  0640);  // cut off
  pair("C", toFile(), m1);
  root_.WriteFile("payloads/C.gob", R"({"PubParm":"-exchange zol.metric"})", 0640);  // another format
  pair("D", "-exchange zol.nosuch", m1);
  pair("E", toFile(), m1 + "\n" + m2 + "\n{\"bad\n");
  pair("F", toFile(), " \n");
  root_.WriteFile("payloads/G.gob", xp::EncodePubInfo({1, 2, "G", "amqp", "zol-event-pub", toFile()}), 0640);
  pair("H", toFile(), m2);
  pair("I", "-exchange zol.metric -bogus", m1);
  pair("J", "-type metric", m1);  // names no destination

  auto r = sweep({"run", "-delete", "-age", "2h", "-path", root_.path()});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::vector<std::string> records = {
      "Load failure for " + at("A.gob") + " error open " + at("A.gob") + ": no such file or directory",
      "Decode failure for " + at("B.gob") + " error malformed state record: ",
      "Decode failure for " + at("C.gob") + " error ",
      "Failed to republish due to error exchange zol.nosuch is not recognized and the options name no payload type",
      "eventReadError",
      "Failed to republish due to error ",
      "Payload state file " + at("G.gob") + " has no payload file",
      "Re-publishing: " + at("H.json"),
      "invalidPublisherOption",
      "Failed to republish due to error flag provided but not defined: -bogus",
      "Failed to republish due to error the publisher options name no destination",
      "Program kiv-event-sweep ended with return code 1",
      // F (only white space) and H went out; every other payload failed.
      "Pairs republished: 2, failed: 7, deleted: 0\n",
  };
  std::size_t from = 0;
  for (const auto& rec : records) {
    auto at = r.err.find(rec, from);
    ASSERT_NE(at, std::string::npos) << rec << "\n" << r.err;
    from = at + rec.size();
  }
  EXPECT_EQ(filesIn(payloads()), (std::set<std::string>{"A.json", "B.gob", "B.json", "C.gob", "C.json", "D.gob",
                                                         "D.json", "E.gob", "E.json", "G.gob", "I.gob", "I.json",
                                                         "J.gob", "J.json"}));
  // E's first two values went out before its third failed; then H's.
  auto lines = published();
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(json::parse(lines[0])["payload"], json::parse(m1));
  EXPECT_EQ(json::parse(lines[1])["payload"], json::parse(m2));
  EXPECT_EQ(json::parse(lines[2])["payload"], json::parse(m2));

  // Aged, the broken pairs are removed with -delete; the lone payload too.
  for (const auto& f : filesIn(payloads())) setAge(at(f), std::chrono::hours(3));
  auto old = sweep({"run", "-delete", "-age", "2h", "-path", root_.path()});
  EXPECT_EQ(old.exit_code, 0) << old.err;
  EXPECT_EQ(lastLine(old.err), "Pairs republished: 0, failed: 0, deleted: 7") << old.err;
  EXPECT_EQ(filesIn(payloads()), std::set<std::string>{}) << old.err;
}

TEST_F(Sweep, ForeignAndUnsafePairsAreLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  pair("Chowned", toFile(), te::Metric());
  ASSERT_EQ(::chown(at("Chowned.gob").c_str(), 65534, 65534), 0);
  pair("Writable", toFile(), te::Metric());
  ASSERT_EQ(::chmod(at("Writable.json").c_str(), 0662), 0);
  root_.WriteFile("elsewhere/Linked.json", te::Metric(), 0640);
  root_.WriteFile("payloads/Linked.gob", xp::EncodePubInfo({1, 2, "L", "amqp", "zol-event-pub", toFile()}), 0640);
  fs::create_symlink(root_.Join("elsewhere/Linked.json"), at("Linked.json"));
  fs::create_directories(at("open"));
  ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
  root_.WriteFile("payloads/open/Inner.json", te::Metric(), 0640);
  root_.WriteFile("payloads/open/Inner.gob", xp::EncodePubInfo({1, 2, "I", "amqp", "zol-event-pub", toFile()}), 0640);
  const auto before = filesIn(payloads());

  for (const std::string age : {"2h", "0s"}) {
    auto r = sweep({"run", "-delete", "-age", age, "-path", root_.path()});
    // Young, the refused pairs were not republished: a failure each.
    EXPECT_EQ(r.exit_code, age == "2h" ? 1 : 0) << r.err;
    EXPECT_EQ(lastLine(r.err), age == "2h" ? "Pairs republished: 0, failed: 3, deleted: 0"
                                           : "Pairs republished: 0, failed: 0, deleted: 0")
        << r.err;
    EXPECT_TRUE(has(r.err, "Refusing " + at("Chowned.gob") + ": owned by uid 65534, not by this user")) << r.err;
    EXPECT_TRUE(has(r.err, "Refusing " + at("Writable.json") + ": writable by group or others")) << r.err;
    EXPECT_TRUE(has(r.err, "Refusing " + at("open") + ": writable by group or others")) << r.err;
    EXPECT_TRUE(has(r.err, "Refusing " + at("Linked.json") + ": not a regular file")) << r.err;
    EXPECT_EQ(filesIn(payloads()), before) << age;
    EXPECT_EQ(filesIn(at("open")).size(), 2u);
    EXPECT_TRUE(published().empty()) << age;
  }
}

// Pairs the agent's own spool writer made after a failed publish, swept by
// the hourly task's command line with the spool root in KIV_SPOOL_LOC.
class SweepBroker : public Sweep {
 protected:
  void SetUp() override {
    Sweep::SetUp();
    ZOL_REQUIRE_BROKER(uri);
    uri_ = uri;
  }

  // What the agent keeps of a run whose publisher failed: `payload` under
  // the spool root <dir>/agent1.
  std::int64_t agentSpools(const std::string& task, std::int64_t run, const std::string& args,
                           const std::string& payload) {
    xm::u.spoolpath = agentDir_.path();
    xm::u.name = "agent1";
    xm::TaskInfo t;
    t.TaskName = task;
    t.CollectorPgm = "netcollect";
    t.Publisher = "amqp";
    t.PublishPgm = "zol-event-pub";
    t.PublishParm = args;
    xm::setTaskNum(t, run);
    t.collectorPid = 4242;
    std::string bytes = payload;
    auto r = xm::spoolPayload(t, bytes);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : -1;
  }

  std::string uri_;
  ztest::TempDir agentDir_;
};

TEST_F(SweepBroker, AgentPairsAreRepublishedOnceTheBrokerIsReachableThenRemoved) {
  const std::string exchange = tb::Unique("zol.test.sweep");
  tb::HoldQueue q(uri_, exchange, "#");
  ASSERT_TRUE(q.ok());
  const std::string m1 = te::Metric("disk usage");
  const std::string m2 = te::Metric("cpu");
  const std::string args = "-exchange " + exchange + " -type metric";
  ASSERT_EQ(agentSpools("DiskMetrics", 9116, args, m1), static_cast<std::int64_t>(m1.size()));
  ASSERT_EQ(agentSpools("CpuMetrics", 9117, args, m2), static_cast<std::int64_t>(m2.size()));
  const std::string dir = agentDir_.Join("agent1/payloads");
  const std::set<std::string> pairs = {"CpuMetrics.T9117.P4242.gob", "CpuMetrics.T9117.P4242.json",
                                       "DiskMetrics.T9116.P4242.gob", "DiskMetrics.T9116.P4242.json"};
  ASSERT_EQ(filesIn(dir), pairs);
  const std::vector<std::string> hourly = {"run", "-delete", "-quiet", "-age", "2h"};
  const std::string loc = "KIV_SPOOL_LOC=" + agentDir_.Join("agent1");

  // The broker is out of reach: both pairs stay for the next sweep, and
  // the run says so even under -quiet.
  auto down = sweep(hourly, {loc, kNoBroker});
  EXPECT_EQ(down.exit_code, 1) << down.err;
  EXPECT_EQ(lastLine(down.err), "Pairs republished: 0, failed: 2, deleted: 0") << down.err;
  EXPECT_TRUE(has(down.err, "Failed to republish due to error ")) << down.err;
  EXPECT_EQ(filesIn(dir), pairs);
  EXPECT_FALSE(q.Get(std::chrono::milliseconds(200)));

  // Listing, even with -delete and everything aged, removes nothing.
  auto list = sweep({"list", "-delete", "-age", "0s"}, {loc, "KIV_AMQP_URI=" + uri_});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(has(list.err, "Would delete " + dir + "/CpuMetrics.T9117.P4242.json ")) << list.err;
  EXPECT_EQ(filesIn(dir), pairs);

  auto up = sweep(hourly, {loc, "KIV_AMQP_URI=" + uri_});
  EXPECT_EQ(up.exit_code, 0) << up.err;
  EXPECT_FALSE(has(up.err, "Pairs republished")) << "-quiet keeps a clean run's count to itself\n" << up.err;
  EXPECT_EQ(filesIn(dir), std::set<std::string>{}) << up.err;
  // In the walk's order: CpuMetrics, then DiskMetrics.
  for (const auto& [key, want] : {std::pair<std::string, std::string>{"metric.cpu", m2}, {"metric.disk-usage", m1}}) {
    auto msg = q.Get();
    ASSERT_TRUE(msg) << key;
    EXPECT_EQ(msg->routingKey, key);
    auto e = json::parse(msg->body);
    EXPECT_EQ(e["payload"], json::parse(want)) << msg->body;
    EXPECT_EQ(e["payloadType"], "application/vnd.zol.event.metric;version=1");
  }
  EXPECT_FALSE(q.Get(std::chrono::milliseconds(200)));
}

}  // namespace
