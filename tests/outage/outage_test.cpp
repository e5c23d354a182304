// The road of an event through broker outages, end to end: the agent runs
// tasks of one value per run, of several values per run and of the shared
// run type against a broker of this test's own, which is stopped and
// started twice while they run; then kiv-event-sweep republishes what the
// agent spooled. A consumer on a durable queue, bound before the first run,
// must then hold every value any collector produced. Values published
// before a failure may arrive twice (the whole output is spooled); none may
// be missing.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/core/file.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace rmq = event::rabbitmq;

bool portFree(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A broker of this test alone: free ports, its data below the build tree,
// stopped and removed with the object.
class PrivateBroker {
 public:
  PrivateBroker() : base_(fs::weakly_canonical(ztest::BinDir() + "/../services/outage-" + std::to_string(::getpid()))) {
    // Below the ephemeral range: a client retrying a closed port there can
    // end up connected to itself and hold the port the broker wants back.
    std::mt19937 rnd(static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> pick(10000, 12767);
    int amqp = 0, epmd = 0;
    for (int i = 0; i < 200 && amqp == 0; ++i) {
      int p = pick(rnd);
      if (portFree(p) && portFree(p + 20000)) amqp = p;
    }
    for (int i = 0; i < 200 && epmd == 0; ++i) {
      int p = pick(rnd) + 10000;
      if (p != amqp && p != amqp + 20000 && portFree(p)) epmd = p;
    }
    env_ = {"ZOL_RMQ_BASE=" + base_, "ZOL_AMQP_PORT=" + std::to_string(amqp), "ZOL_EPMD_PORT=" + std::to_string(epmd)};
    auto r = service("start");
    if (r.exit_code == 0) uri_ = trim(r.out);
    else error_ = r.out + r.err + r.start_error;
  }
  ~PrivateBroker() {
    (void)service("stop");
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  PrivateBroker(const PrivateBroker&) = delete;
  PrivateBroker& operator=(const PrivateBroker&) = delete;

  const std::string& uri() const { return uri_; }
  const std::string& error() const { return error_; }

  // The broker application stops: its listener closes and every connection
  // with it; what its durable queues hold is kept on disk.
  bool Stop() { return ctl("stop_app"); }
  // And starts again, taking connections once this returns true.
  bool Start() {
    return ctl("start_app") && ztest::WaitFor("the broker to answer", [&] { return rmq::Dial(uri_).has_value(); });
  }

 private:
  bool ctl(const std::string& command) {
    auto r = service("rabbitmqctl", {command});
    if (r.exit_code != 0) error_ = command + ": " + r.out + r.err;
    return r.exit_code == 0;
  }
  ztest::ChildResult service(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{ztest::SourceDir() + "/scripts/services/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return ztest::RunChild(argv, {.env = env_, .timeout = 180s});
  }

  std::string base_;
  std::vector<std::string> env_;
  std::string uri_, error_;
};

// Takes every message of a durable queue (of the quorum type, which keeps
// what it took across a broker restart) bound to `exchange`, on a thread of
// its own that reconnects after each outage.
class Consumer {
 public:
  Consumer(std::string uri, const std::string& exchange) : uri_(std::move(uri)), queue_("zol.test.outage." + std::to_string(::getpid())) {
    auto c = rmq::Dial(uri_);
    if (!c) return;
    auto ch = (*c)->OpenChannel();
    if (!ch) return;
    rmq::QueueOptions qo;
    qo.durable = true;
    qo.autoDelete = false;
    qo.queueType = "quorum";
    ok_ = ch->DeclareExchange(exchange, {}).has_value() && ch->DeclareQueue(queue_, qo).has_value() &&
          ch->Bind(queue_, exchange, "#").has_value();
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~Consumer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (auto c = rmq::Dial(uri_)) {
      if (auto ch = (*c)->OpenChannel()) (void)ch->DeleteQueue(queue_);
    }
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  bool ok() const { return ok_; }
  std::vector<std::string> bodies() {
    std::lock_guard lk(mu_);
    return bodies_;
  }
  // How often the queue was found empty.
  std::uint64_t emptyGets() const { return empty_; }

 private:
  void loop() {
    std::unique_ptr<rmq::Connection> conn;
    std::optional<rmq::Channel> ch;
    while (!stop_) {
      if (!conn) {
        auto c = rmq::Dial(uri_);
        if (c) {
          auto opened = (*c)->OpenChannel();
          if (opened) {
            conn = std::move(*c);
            ch = *opened;
          }
        }
        if (!conn) {
          std::this_thread::sleep_for(100ms);
          continue;
        }
      }
      auto g = ch->Get(queue_, true);
      if (!g) {
        ch.reset();
        conn.reset();
        continue;
      }
      if (!*g) {
        ++empty_;
        std::this_thread::sleep_for(20ms);
        continue;
      }
      std::lock_guard lk(mu_);
      bodies_.push_back((*g)->body);
    }
  }

  std::string uri_, queue_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> empty_{0};
  std::mutex mu_;
  std::vector<std::string> bodies_;
  std::thread thread_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

TEST(Outage, NothingProducedIsLostWhileTheBrokerComesAndGoes) {
  const auto t0 = std::chrono::steady_clock::now();
  auto mark = [&](const char* what) {
    std::cout << "outage: " << what << " at "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
              << " ms\n" << std::flush;
  };
  for (const char* p : {"zol-ops-agent", "zol-event-pub", "kiv-event-sweep"}) {
    ASSERT_TRUE(fs::exists(ztest::BinPath(p))) << p;
  }
  PrivateBroker broker;
  ASSERT_FALSE(broker.uri().empty()) << broker.error();
  mark("broker up");
  const std::string exchange = "zol.test.outage";
  Consumer consumer(broker.uri(), exchange);
  ASSERT_TRUE(consumer.ok());

  ztest::TempDir dir;
  // gen.sh <task> <values per run>: log payloads whose messages are fresh
  // ids, each noted as produced before it is written; once "quiet" exists
  // a run writes nothing and says so.
  dir.WriteFile("bin/gen.sh",
                "#!/bin/sh\nd='" + dir.path() + "'\n"
                "if [ -e \"$d/quiet\" ]; then touch \"$d/$1.idle\"; exit 0; fi\n"
                "n=$(( $(cat \"$d/$1.n\" 2>/dev/null || echo 0) + 1 )); echo $n > \"$d/$1.n\"\n"
                "[ \"$2\" -gt 1 ] && echo\n"  // a blank line ahead of several values
                "stamp=2018-03-02T15:10:57.123456-05:00\n"
                "i=1; while [ $i -le $2 ]; do\n"
                "  echo \"$1-$n-$i\" >> \"$d/produced\"\n"
                "  printf '{\"version\":1,\"timeStamp\":\"%s\",\"level\":\"info\",\"source\":\"outage\","
                "\"message\":\"%s-%s-%s\"}\\n' \"$stamp\" \"$1\" $n $i; i=$((i+1))\n"
                "done\n",
                0755);
  dir.WriteFile("bin/zol-event-pub", "#!/bin/sh\nexec '" + ztest::BinPath("zol-event-pub") + "' \"$@\"\n", 0755);
  ::mkdir(dir.Join("spool").c_str(), 0750);
  ::mkdir(dir.Join("tmp").c_str(), 0700);

  const std::string pubArgs = "-exchange " + exchange + " -type log";
  auto task = [&](const std::string& name, const std::string& runType, int values) {
    return json{{"version", 1},           {"taskName", name},          {"hostType", "any"},
                {"runType", runType},     {"frequency", "1s"},         {"maxRunTime", "20s"},
                {"timeOutAction", "cancel"}, {"errorAction", "restart"}, {"command", "gen.sh"},
                {"commandArgs", name + " " + std::to_string(values)}, {"commandType", "ext"},
                {"publisherType", "amqp"}, {"publisherCommand", "zol-event-pub"}, {"publisherArgs", pubArgs}};
  };
  const std::vector<std::string> tasks = {"single", "multi", "shared"};
  json list = {{"resourceType", "taskmanager"}, {"managerName", "ops-agent"}, {"xmPgmVer", "1.3.104"},
               {"version", "1"},                {"servType", "cluster"},      {"initRole", "NUVA"},
               {"port", 7081},                  {"osType", "linux"},
               {"tasks", json::array({task("single", "periodic", 1), task("multi", "periodic", 3),
                                      task("shared", "periodic_shared", 2)})}};
  dir.WriteFile("tasks.json", list.dump(2));

  ztest::ChildOptions o;
  o.cwd = dir.path();
  o.timeout = 120s;
  o.env = {"KIV_HOSTNAME=testhost", "KIV_LOG_FORMAT=message", "HOME=" + dir.path(),
           "KIV_PIDFILE=" + dir.Join("agent.pid"), "TMPDIR=" + dir.Join("tmp"), "KIV_DISABLE_DEPENDENCY_CHECK=1",
           "KIV_AMQP_URI=" + broker.uri()};
  o.unset_env = {"KIV_CFGFILE", "CONSUL_HTTP_ADDR", "KIV_AMQP_EXCHANGE_DECLARE_PASSIVE", "KIV_AMQP_EXTENDED_HEADERS"};
  auto agent = ztest::Child::Start({ztest::BinPath("zol-ops-agent"), "run", "-local", "-tasks", dir.Join("tasks.json"),
                                    "-path", dir.Join("bin"), "-spoolpath", dir.Join("spool"), "-minexecfreq", "1s",
                                    "-Xtsfuzz", "0", "-log", dir.Join("agent.log")},
                                   o);
  ASSERT_TRUE(agent) << agent.error().text();

  // A task's runs so far, from its counter file (met while being written,
  // it keeps the last count read).
  std::map<std::string, int> lastRuns;
  auto runs = [&](const std::string& t) {
    const std::string n = trim(dir.ReadFile(t + ".n").value_or(""));
    if (!n.empty() && n.find_first_not_of("0123456789") == std::string::npos) lastRuns[t] = std::stoi(n);
    return lastRuns[t];
  };
  // Every task has run `more` times beyond `from`; those that no longer run
  // are named in the report instead of holding the test up.
  std::map<std::string, int> stalled;
  auto eachRunsMore = [&](int more, const char* phase) {
    std::map<std::string, int> from;
    for (const auto& t : tasks) from[t] = runs(t);
    (void)ztest::WaitFor(phase, [&] {
      for (const auto& t : tasks) {
        if (!stalled.count(t) && runs(t) < from[t] + more) return false;
      }
      return true;
    });
    for (const auto& t : tasks) {
      if (runs(t) < from[t] + more && !stalled.count(t)) {
        stalled[t] = runs(t);
        std::cout << "outage: task " << t << " stopped running " << phase << " after " << runs(t) << " runs\n";
      }
    }
  };

  eachRunsMore(2, "before the first outage");
  mark("ran");
  for (int outage = 1; outage <= 2; ++outage) {
    ASSERT_TRUE(broker.Stop()) << "outage " << outage << ": " << broker.error();
    mark("stopped");
    eachRunsMore(2, outage == 1 ? "in the first outage" : "in the second outage");
    mark("ran");
    ASSERT_TRUE(broker.Start()) << "outage " << outage << ": " << broker.error();
    mark("started");
    eachRunsMore(2, outage == 1 ? "after the first outage" : "after the second outage");
    mark("ran");
  }

  // No run may be in flight when the agent stops: the collectors fall
  // quiet and each task shows one quiet run first.
  dir.WriteFile("quiet", "");
  (void)ztest::WaitFor("a quiet run of each task", [&] {
    for (const auto& t : tasks) {
      if (!stalled.count(t) && !dir.ReadFile(t + ".idle")) return false;
    }
    return true;
  });
  mark("quiet");
  agent->Signal(SIGTERM);
  auto ended = agent->Wait(60s);
  EXPECT_EQ(ended.exit_code, 0) << ended.err;

  // What the spool holds: one value per pair, the several values of one
  // run under names of their own.
  std::set<std::string> direct;
  const std::string payloads = dir.Join("spool/ops-agent/payloads");
  std::multiset<std::string> spooled;
  bool severalOfOneRun = false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(payloads, ec)) {
    if (e.path().extension() != ".json") continue;
    const std::string name = e.path().filename().string();
    if (name.find(".V2.json") != std::string::npos) severalOfOneRun = true;
    const std::string text = core::ReadWholeFile(e.path().string()).value_or("");
    auto v = json::parse(text, nullptr, false);
    ASSERT_TRUE(v.is_object()) << name << ": " << text;
    spooled.insert(v.value("message", "?"));
  }

  // Each task published some values itself, while the broker was up.
  for (const auto& b : consumer.bodies()) {
    auto e = json::parse(b, nullptr, false);
    if (e.is_object() && e["payload"].is_object()) {
      const std::string id = e["payload"].value("message", "?");
      direct.insert(id.substr(0, id.find('-')));
    }
  }
  auto sweep = ztest::RunChild({ztest::BinPath("kiv-event-sweep"), "run", "-age", "2h"},
                               {.env = {"KIV_SPOOL_LOC=" + dir.Join("spool/ops-agent"), "KIV_AMQP_URI=" + broker.uri(),
                                        "KIV_LOG_FORMAT=message", "CONSUL_HTTP_ADDR=127.0.0.1:1"},
                                .unset_env = {"KIV_AMQP_EXCHANGE_DECLARE_PASSIVE", "KIV_LOG_LEVEL"},
                                .timeout = 60s});
  EXPECT_EQ(sweep.exit_code, 0) << sweep.err;
  mark("swept");
  long swept = -1;
  if (auto at = sweep.err.rfind("Pairs republished: "); at != std::string::npos) {
    swept = std::stol(sweep.err.substr(at + 19));
  }
  EXPECT_EQ(swept, static_cast<long>(spooled.size())) << sweep.err;
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(payloads, ec)) left += e.path().extension() == ".json";
  EXPECT_EQ(left, 0u) << "the sweep leaves nothing behind";

  const std::vector<std::string> produced = linesOf(dir.ReadFile("produced").value_or(""));
  const std::set<std::string> producedSet(produced.begin(), produced.end());
  ASSERT_EQ(producedSet.size(), produced.size()) << "ids are unique";
  auto receivedIds = [&] {
    std::multiset<std::string> ids;
    for (const auto& b : consumer.bodies()) {
      auto e = json::parse(b, nullptr, false);
      ids.insert(e.is_object() && e["payload"].is_object() ? e["payload"].value("message", "?") : "?");
    }
    return ids;
  };
  // Everything is on the queue once the sweep has ended: wait until the
  // consumer has found it empty after that.
  const std::uint64_t emptyBefore = consumer.emptyGets();
  (void)ztest::WaitFor("every produced value on the queue", [&] {
    if (consumer.emptyGets() <= emptyBefore) return false;
    auto ids = receivedIds();
    for (const auto& p : producedSet) {
      if (!ids.count(p)) return false;
    }
    return true;
  });
  mark("received");
  const std::multiset<std::string> received = receivedIds();
  const std::set<std::string> distinct(received.begin(), received.end());
  std::size_t lost = 0, duplicated = received.size() - distinct.size();
  for (const auto& p : producedSet) {
    if (!distinct.count(p)) {
      ++lost;
      ADD_FAILURE() << "lost: " << p;
    }
  }
  for (const auto& id : distinct) {
    EXPECT_TRUE(producedSet.count(id)) << "never produced: " << id;
    // A second copy comes only from the spool: the value went out before
    // its run's publish failed, and the sweeper sent it again.
    if (received.count(id) > 1) {
      EXPECT_TRUE(spooled.count(id)) << "duplicated but never spooled: " << id;
    }
  }
  std::cout << "outage: produced " << produced.size() << ", spooled " << spooled.size() << ", swept " << swept
            << ", received " << distinct.size() << ", duplicated " << duplicated << ", lost " << lost << "\n";
  EXPECT_EQ(lost, 0u);
  EXPECT_GT(spooled.size(), 0u) << "the outages made runs fail";
  EXPECT_TRUE(severalOfOneRun) << "a run of several values left a pair per value";
  for (const auto& t : tasks) EXPECT_TRUE(direct.count(t)) << t << " published nothing while the broker was up";
}

}  // namespace
