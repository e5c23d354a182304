#include "eventpub/publishers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/consul/consul.h"
#include "common/event/parse/parse.h"
#include "testing/broker_testenv.h"
#include "eventpub/eventpub_testenv.h"
#include "testing/test_support.h"

namespace eventpub {
namespace {

namespace tb = ztest::broker;

class Steps final : public SetObserver {
 public:
  void Loading() override { log.push_back("loading"); }
  void Disabled(Sink s) override { log.push_back(std::string("disabled ") + SinkName(s)); }
  void ConfiguringAMQP(const std::string& type, const std::string& exchange) override {
    log.push_back("amqp " + type + " " + exchange);
  }
  void Adding(Sink s) override { log.push_back(std::string("adding ") + SinkName(s)); }
  void Failed(Failure f, const core::Error& err) override {
    log.push_back("failed " + std::to_string(static_cast<int>(f)) + " " + err.text());
  }
  std::vector<std::string> log;
};

event::ZOLEvent sample() {
  auto p = event::parse::Payload("metric", testenv::Metric());
  EXPECT_TRUE(p);
  return *event::NewEvent(*p);
}

// Without a broker or Consul to be found.
class PublisherSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Unset("KIV_AMQP_URI");
    env.Unset("KIV_OAUTH_CLIENT_SECRET");
    env.Unset("KIV_OAUTH_URI");
    env.Unset("ZOL_SERVICES_ENDPOINT");
    env.Unset("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE");
    env.Set("CONSUL_HTTP_ADDR", "127.0.0.1:1");
    consul::Initialize();
  }
  void TearDown() override { consul::Initialize(); }

  ztest::EnvGuard env;
  ztest::TempDir dir;
};

TEST_F(PublisherSetTest, FileIsAppendedToOrCreated) {
  const std::string existing = dir.WriteFile("old.log", "kept\n");
  const std::string fresh = dir.Join("new.log");
  for (const auto& path : {existing, fresh}) {
    Steps steps;
    auto set = BuildPublisherSet({.file = path}, &steps);
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(steps.log, (std::vector<std::string>{"loading", "adding console", "disabled http", "disabled amqp"}));
    auto e = sample();
    ASSERT_TRUE((*set)->publisher().Publish(&e));
    ASSERT_TRUE((*set)->publisher().Publish(&e));
    EXPECT_TRUE((*set)->Shutdown());
    EXPECT_TRUE((*set)->Shutdown());  // a second time does nothing
  }
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  auto old = lines(*dir.ReadFile("old.log"));
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old[0], "kept");
  auto made = lines(*dir.ReadFile("new.log"));
  ASSERT_EQ(made.size(), 2u);
  auto back = event::parse::Event(made[1]);
  ASSERT_TRUE(back) << made[1];
  EXPECT_EQ(back->Type, "metric");
  EXPECT_TRUE(back->Headers.count("zol-published-timestamp"));
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(PublisherSetTest, BuildFailuresAreNamedAndReleaseWhatWasBuilt) {
  env.Set("KIV_OAUTH_CLIENT_SECRET", "s3cret");
  struct Case {
    std::string name;
    SetSpec spec;
    std::string want;  // the last step heard
  } cases[] = {
      {"file is a directory", {.file = dir.path()}, "failed 0 open " + dir.path() + ": is a directory"},
      {"bad URL", {.httpURL = "ftp://h/x"}, "failed 1 unsupported protocol scheme \"ftp\""},
      {"no logon service for the token", {.httpURL = "https://127.0.0.1:1/x", .oauth = true}, "failed 2 "},
      {"no file name", {.file = ""}, "failed 0 open: no such file or directory"},
      {"no URL", {.httpURL = ""}, "failed 1 parse \"\": invalid URL"},
      {"no broker URI", {.exchange = "zol.test.nowhere"}, "failed 3 "},
  };
  for (const auto& c : cases) {
    Steps steps;
    auto set = BuildPublisherSet(c.spec, &steps);
    EXPECT_FALSE(set) << c.name;
    ASSERT_FALSE(steps.log.empty());
    EXPECT_TRUE(steps.log.back().starts_with(c.want)) << c.name << ": " << steps.log.back();
  }
  // Without -oauth no token is looked for.
  EXPECT_TRUE(BuildPublisherSet({.httpURL = "https://127.0.0.1:1/x"}));

  env.Set("KIV_AMQP_URI", "amqp://guest:guest@127.0.0.1:1/");
  Steps steps;
  // The file opened first is closed again when the broker cannot be reached.
  auto set = BuildPublisherSet({.file = dir.Join("f.log"), .exchange = "zol.test.nowhere", .payloadType = "metric"},
                               &steps);
  ASSERT_FALSE(set);
  EXPECT_EQ(steps.log[3], "amqp metric zol.test.nowhere");
  EXPECT_EQ(steps.log[4], "adding amqp");
  EXPECT_TRUE(steps.log[5].starts_with("failed 5 dial: ")) << steps.log[5];
}

class PublisherSetBrokerTest : public tb::BrokerTest {};

TEST_F(PublisherSetBrokerTest, PublishesToTheExchange) {
  ZOL_REQUIRE_BROKER(uri_);
  const std::string exchange = tb::Unique("zol.test.pubset");
  tb::HoldQueue q(uri, exchange, "#");
  ASSERT_TRUE(q.ok());
  Steps steps;
  auto set = BuildPublisherSet({.exchange = exchange, .payloadType = "metric"}, &steps);
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(steps.log, (std::vector<std::string>{"loading", "disabled console", "disabled http",
                                                 "amqp metric " + exchange, "adding amqp"}));
  auto e = sample();
  ASSERT_TRUE((*set)->publisher().Publish(&e));
  auto m = q.Get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->routingKey, e.RoutingKey());
  EXPECT_TRUE((*set)->Shutdown());

  // A missing exchange, only checked for, fails the build.
  env.Set("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE", "1");
  auto missing = BuildPublisherSet({.exchange = tb::Unique("zol.test.missing")}, &steps);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(steps.log.back().starts_with("failed 5 ")) << steps.log.back();
  EXPECT_NE(steps.log.back().find("NOT_FOUND"), std::string::npos) << steps.log.back();
}

}  // namespace
}  // namespace eventpub
