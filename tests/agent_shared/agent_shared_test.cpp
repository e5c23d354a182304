// zol-ops-agent's shared-publisher runs as a user would have them: a task
// list whose tasks of the shared run types publish inside the agent, run by
// `zol-ops-agent run -local`, then what reached the broker and the files,
// the counters the agent saved and the spool it left.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/event/parse/parse.h"
#include "testing/broker_testenv.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
namespace tb = ztest::broker;

std::string metric(const std::string& collector) {
  return R"({"version":1,"collectorName":")" + collector +
         R"(","collectorVersion":"1.0","timeStamp":"2018-03-02T15:10:57.123456-05:00",)"
         R"("measurements":[{"resourceType":"nic","resourceId":"eth0","metrics":[{"name":"rx","unit":"B",)"
         R"("type":"counter","detailLevel":1,"value":12}]}]})";
}

// A stand-in for the broker's port: it relays connections to the real
// broker while up; while down it takes each connection and drops it at once
// (counting it), as a broker that is stopped and starting again would.
class BrokerRelay {
 public:
  explicit BrokerRelay(int brokerPort) : brokerPort_(brokerPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "relay: " << std::strerror(errno);
    port_ = ntohs(a.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { serve(); });
  }
  ~BrokerRelay() {
    char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    for (auto& [a, b] : pairs_) ::close(a), ::close(b);
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }
  void setUp(bool up) { up_ = up; }
  int dropped() const { return dropped_; }

 private:
  void serve() {
    for (;;) {
      if (!up_) {  // the broker went: every connection it had ends
        for (auto& [a, b] : pairs_) ::close(a), ::close(b);
        pairs_.clear();
      }
      std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (auto& [a, b] : pairs_) fds.push_back({a, POLLIN, 0}), fds.push_back({b, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) accept();
      std::vector<std::size_t> ended;
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        for (int side = 0; side < 2; ++side) {
          if (fds[2 + 2 * i + side].revents == 0) continue;
          int from = side == 0 ? pairs_[i].first : pairs_[i].second;
          int to = side == 0 ? pairs_[i].second : pairs_[i].first;
          char buf[16384];
          ssize_t n = ::read(from, buf, sizeof buf);
          if (n <= 0 || !writeAll(to, buf, static_cast<std::size_t>(n))) {
            ended.push_back(i);
            break;
          }
        }
      }
      for (auto it = ended.rbegin(); it != ended.rend(); ++it) {
        ::close(pairs_[*it].first);
        ::close(pairs_[*it].second);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
    }
  }
  void accept() {
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    if (!up_) {
      ::close(c);
      ++dropped_;
      return;
    }
    int b = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(brokerPort_));
    if (::connect(b, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(b);
      ::close(c);
      return;
    }
    pairs_.emplace_back(c, b);
  }
  static bool writeAll(int fd, const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  int brokerPort_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<bool> up_{true};
  std::atomic<int> dropped_{0};
  std::vector<std::pair<int, int>> pairs_;  // agent side, broker side
  std::thread thread_;
};

class AgentShared : public ::testing::Test {
 protected:
  void SetUp() override {
    script("two.sh", "printf '%s\\n' '" + metric("one") + "' '" + metric("two") + "'");
    script("marker.sh", "echo ran >> '" + dir_.Join("publisher.ran") + "'");
    ::mkdir(dir_.Join("spool").c_str(), 0750);
    ::mkdir(dir_.Join("tmp").c_str(), 0700);
  }
  void script(const std::string& name, const std::string& body) {
    dir_.WriteFile("bin/" + name, "#!/bin/sh\n" + body + "\n", 0755);
  }
  json task(const std::string& name, const std::string& publisherType, const std::string& publisherCommand,
            const std::string& publisherArgs, const std::string& runType = "periodic_shared") {
    return {{"version", 1},          {"taskName", name},        {"hostType", "any"},
            {"runType", runType},    {"frequency", "1s"},       {"maxRunTime", "0s"},
            {"timeOutAction", "cancel"}, {"errorAction", "restart"}, {"command", "two.sh"},
            {"commandType", "ext"},  {"publisherType", publisherType}, {"publisherCommand", publisherCommand},
            {"publisherArgs", publisherArgs}};
  }
  // Runs the agent over the tasks until `completions` runs have ended.
  ztest::ChildResult run(const json& tasks, int completions, const std::string& brokerURI) {
    return ztest::RunChild(agentArgs(tasks, {"-Xnowait", "-Xmaxtasks", std::to_string(completions)}),
                           agentOptions(brokerURI));
  }
  std::vector<std::string> agentArgs(const json& tasks, const std::vector<std::string>& more) {
    json list = {{"resourceType", "taskmanager"}, {"managerName", "ops-agent"}, {"xmPgmVer", "1.3.104"},
                 {"version", "1"},                {"servType", "cluster"},      {"initRole", "NUVA"},
                 {"port", 7081},                  {"tasks", tasks},             {"osType", "linux"}};
    dir_.WriteFile("tasks.json", list.dump(2));
    std::vector<std::string> args = {ztest::BinPath("zol-ops-agent"), "run", "-local", "-tasks",
                                     dir_.Join("tasks.json"), "-path", dir_.Join("bin"), "-spoolpath",
                                     dir_.Join("spool"), "-minexecfreq", "1s", "-Xtsfuzz", "0"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  ztest::ChildOptions agentOptions(const std::string& brokerURI) {
    ztest::ChildOptions o;
    o.cwd = dir_.path();
    o.timeout = 60s;
    o.env = {"KIV_HOSTNAME=testhost",  "KIV_LOG_FORMAT=message", "HOME=" + dir_.path(),
             "KIV_PIDFILE=" + dir_.Join("agent.pid"), "TMPDIR=" + dir_.Join("tmp"),
             "KIV_DISABLE_DEPENDENCY_CHECK=1", "KIV_AMQP_URI=" + brokerURI};
    o.unset_env = {"KIV_CFGFILE", "CONSUL_HTTP_ADDR", "KIV_AMQP_EXCHANGE_DECLARE_PASSIVE"};
    return o;
  }
  json state(const std::string& name) {
    auto raw = dir_.ReadFile("spool/ops-agent/state/" + name + ".gob");
    if (!raw) {
      ADD_FAILURE() << "no state for " << name;
      return json::object();
    }
    return json::from_cbor(*raw);
  }
  std::int64_t stat(const std::string& name, const std::string& field) {
    return state(name)["TTaskStats"][field].get<std::int64_t>();
  }
  std::vector<std::string> spooled() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Join("spool/ops-agent/payloads"), ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  ztest::TempDir dir_;
};

TEST_F(AgentShared, SharedTasksPublishToTheBrokerAndAFileWithoutAPublisherCommand) {
  ZOL_REQUIRE_BROKER(uri);
  const std::string exchange = tb::Unique("zol.test.shared");
  tb::HoldQueue q(uri, exchange, "#");
  ASSERT_TRUE(q.ok());
  const std::string toBroker = "-exchange " + exchange + " -type metric";
  json broken = task("brokenFile", "file", "marker.sh", "-fname " + dir_.Join("no/such/dir/f") + " -type metric");
  broken["errorAction"] = "cancel";
  auto r = run(json::array({task("toBroker", "amqp", "zol-event-pub", toBroker),
                            task("alignedToBroker", "amqp", "zol-event-pub", " " + toBroker, "periodic_aligned_shared"),
                            task("toFile", "file", "marker.sh", "-fname " + dir_.Join("events.json") + " -type metric"),
                            broken}),
               8, uri);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(dir_.ReadFile("publisher.ran")) << "no publisher command is started";

  // Every event the agent counted as published is on the broker, and no more.
  const std::int64_t counted = stat("toBroker", "PubSuccesses") + stat("alignedToBroker", "PubSuccesses");
  // Each run publishes both values (a run stopped by the end of the cycle
  // after its publish keeps no other statistics).
  EXPECT_GE(stat("toBroker", "PubSuccesses"), 2);
  EXPECT_EQ(stat("toBroker", "PubSuccesses") % 2, 0);
  EXPECT_EQ(stat("toBroker", "PubErrors"), 0);
  std::int64_t got = 0;
  while (auto m = q.Get(got < counted ? 60000ms : 500ms)) {
    ++got;
    EXPECT_EQ(m->exchange, exchange);
    EXPECT_THAT(m->routingKey, ::testing::AnyOf("metric.one", "metric.two"));
    EXPECT_EQ(m->contentType, "application/vnd.zol.event+json");
    auto e = event::parse::Event(m->body);
    ASSERT_TRUE(e) << m->body;
    EXPECT_EQ(e->Type, "metric");
    EXPECT_FALSE(e->ID.empty());
    EXPECT_TRUE(e->Headers.count("zol-published-timestamp")) << m->body;
    EXPECT_EQ(json::parse(m->body)["payload"], json::parse(metric(m->routingKey.substr(7))));
  }
  EXPECT_EQ(got, counted);

  // The file gets one envelope per line.
  std::vector<std::string> lines;
  std::istringstream in(dir_.ReadFile("events.json").value_or(""));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(static_cast<std::int64_t>(lines.size()), stat("toFile", "PubSuccesses"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(json::parse(lines[0])["payload"], json::parse(metric("one")));
  // The size is that of the last run that ended; a run stopped by the end of
  // the cycle after its publish (possible on a loaded machine) sets none.
  if (stat("toFile", "Execs") > 0) {
    EXPECT_EQ(stat("toFile", "MsgVolume"), static_cast<std::int64_t>(metric("one").size() + metric("two").size() + 2));
  }

  // A publish that fails with the error action "cancel" ends the task
  // "StartFail", and it runs no more; each of its two values is spooled as a
  // pair of its own.
  EXPECT_EQ(state("brokenFile")["TTaskState"]["TaskStatus"], "StartFail");
  EXPECT_EQ(stat("brokenFile", "PubErrors"), 1);
  EXPECT_EQ(stat("brokenFile", "StdErrCount"), 1);
  EXPECT_THAT(r.err, HasSubstr("-brokenFile File publisher initialization error"));
  EXPECT_THAT(r.err, HasSubstr("-brokenFile internal publisher failed: "));
  auto pairs = spooled();
  ASSERT_EQ(pairs.size(), 4u) << ::testing::PrintToString(pairs);
  // In name order: <base>.V2.gob, <base>.V2.json, <base>.gob, <base>.json.
  EXPECT_THAT(pairs[1], ::testing::EndsWith(".V2.json"));
  EXPECT_EQ(dir_.ReadFile("spool/ops-agent/payloads/" + pairs[1]).value_or(""), metric("two"));
  EXPECT_EQ(pairs[3], pairs[1].substr(0, pairs[1].size() - 8) + ".json");
  EXPECT_EQ(dir_.ReadFile("spool/ops-agent/payloads/" + pairs[3]).value_or(""), metric("one"));
}

TEST_F(AgentShared, ATaskPublishesAgainOnceTheBrokerIsBack) {
  ZOL_REQUIRE_BROKER(uri);
  std::optional<int> brokerPort = event::rabbitmq::URIPort(uri);
  ASSERT_TRUE(brokerPort);
  BrokerRelay relay(*brokerPort);
  const std::string exchange = tb::Unique("zol.test.outage");
  tb::HoldQueue q(uri, exchange, "#");
  ASSERT_TRUE(q.ok());
  script("one.sh", "printf '%s\\n' '" + metric("one") + "'");
  json t = task("toBroker", "amqp", "zol-event-pub", "-exchange " + exchange + " -type metric");
  t["command"] = "one.sh";
  const std::string viaRelay = "amqp://guest:guest@127.0.0.1:" + std::to_string(relay.port()) + "/";
  auto agent = ztest::Child::Start(agentArgs(json::array({t}), {}), agentOptions(viaRelay));
  ASSERT_TRUE(agent) << agent.error().text();
  ASSERT_TRUE(q.Get(30s)) << "the task published before the outage";

  relay.setUp(false);
  // Runs that found no broker, each followed by the task's next run.
  ASSERT_TRUE(ztest::WaitFor("three runs in the outage", [&] { return relay.dropped() >= 3; }))
      << "the task stopped running in the outage";
  while (q.Get(300ms)) {
  }  // what got through before it

  relay.setUp(true);
  EXPECT_TRUE(q.Get(30s)) << "the task published again once the broker was back";

  agent->Signal(SIGTERM);
  auto r = agent->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("-toBroker internal publisher failed: "));
  EXPECT_THAT(r.err, Not(HasSubstr("internal publisher failed: \n")));
  EXPECT_GE(stat("toBroker", "PubErrors"), 1);
  EXPECT_GE(stat("toBroker", "PubSuccesses"), 2);
  EXPECT_NE(state("toBroker")["TTaskState"]["TaskStatus"], "StartFail");
}

TEST_F(AgentShared, AnUnreachableBrokerLeavesThePayloadInTheSpool) {
  script("one.sh", "printf '%s\\n' '" + metric("one") + "'");
  json t = task("toBroker", "amqp", "zol-event-pub", "-exchange zol.metric");
  t["command"] = "one.sh";
  auto r = run(json::array({t}), 1, "amqp://guest:guest@127.0.0.1:1/");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("-toBroker AMQP publisher initialization error"));
  // The error action "restart": the task is ready for its next run.
  EXPECT_EQ(state("toBroker")["TTaskState"]["TaskStatus"], "Stopped");
  EXPECT_EQ(stat("toBroker", "PubErrors"), 1);
  EXPECT_EQ(stat("toBroker", "PubSuccesses"), 0);
  auto names = spooled();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_THAT(names[0], ::testing::EndsWith(".gob"));
  EXPECT_THAT(names[1], ::testing::EndsWith(".json"));
  EXPECT_EQ(dir_.ReadFile("spool/ops-agent/payloads/" + names[1]).value_or(""), metric("one"));
}

}  // namespace
