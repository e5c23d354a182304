// zol-alert-track run as a user runs it: alerts published to the test
// broker kept in the ring of a Consul test server, interrupts during its
// waits, exit codes.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerttrack/ring.h"
#include "common/consul/client.h"
#include "common/event/notification/notification.h"
#include "common/event/parse/parse.h"
#include "testing/consul_test_server.h"
#include "testing/test_support.h"
#include "tests/event_sub/broker_testenv.h"

namespace {

using namespace std::chrono_literals;
namespace e2e = eventtools::e2e;

constexpr const char* kToken = "alert-track-token";

std::vector<std::string> trackerEnv(const std::string& consul, const std::string& uri) {
  return {"CONSUL_HTTP_ADDR=" + consul, "CONSUL_HTTP_TOKEN=" + std::string(kToken), "KIV_AMQP_URI=" + uri,
          "KIV_LOG_FORMAT=message", "KIV_HOSTNAME=testhost"};
}

const std::vector<std::string> kUnset = {"CONSUL_TOKEN", "CONSUL_TOKEN_FILE", "KIV_CONSUL_CONF",
                                         "KIV_DISABLE_DEPENDENCY_CHECK"};

TEST(AlertTrack, CommandLine) {
  struct Row {
    std::vector<std::string> args;
    int exit;
    std::string out;
  };
  const Row rows[] = {
      {{"-version"}, 0, "Copyright"},
      {{"left", "over"}, 1, "Unknown argument(s): [left over]\n"},
      {{"-bogus"}, 2, ""},
      {{"-h"}, 2, ""},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {ztest::BinPath("zol-alert-track")};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    ztest::ChildResult r = ztest::RunChild(argv, {.env = trackerEnv("127.0.0.1:1", ""), .unset_env = kUnset});
    EXPECT_EQ(r.exit_code, row.exit) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, row.out.size()), row.out);
  }
}

// An interrupt during a wait ends the tracker at once with 0: while
// Consul cannot be reached, and while the configuration cannot be read.
TEST(AlertTrack, AnInterruptDuringAWaitEndsItPromptly) {
  const std::string uri = e2e::tb::URI();
  ztest::ConsulTestServer consul;
  consul.SetToken(kToken);
  ztest::Fault noConfig;
  noConfig.method = "GET";
  noConfig.path_prefix = "/v1/kv/config/ops/alert-track";
  noConfig.times = 0;
  noConfig.status = 500;
  consul.AddFault(noConfig);
  struct Row {
    std::string name;
    std::string consul;
    std::string waitLine;  // logged before the interrupt
  };
  std::vector<Row> rows = {{"Consul unreachable", "127.0.0.1:1", "Waiting for Consul and RabbitMQ"}};
  if (!uri.empty()) rows.push_back({"configuration unreadable", consul.address(), "Unable to obtain config from Consul"});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log comes on standard output, read as it comes: the interrupt is
    // sent once the tracker says it waits.
    auto c = ztest::Child::Start({"/bin/sh", "-c", "exec \"$0\" 2>&1", ztest::BinPath("zol-alert-track")},
                                 {.env = trackerEnv(row.consul, uri), .unset_env = kUnset});
    ASSERT_TRUE(c) << c.error().text();
    std::string log;
    while (auto line = c->ReadLine(60s)) {
      log += *line + "\n";
      if (line->find(row.waitLine) != std::string::npos) break;
    }
    c->Signal(SIGINT);
    ztest::ChildResult r = c->Wait(60s);
    log += r.out + r.err;
    EXPECT_FALSE(r.timed_out) << "the interrupt did not end the run";
    EXPECT_EQ(r.exit_code, 0) << log;
    EXPECT_NE(log.find(row.waitLine), std::string::npos) << log;
    EXPECT_NE(log.find("Received interrupt signal. Shutting down..."), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("zol-alert-track is exiting\n")) << log;
    EXPECT_EQ(log.find("Starting consumer..."), std::string::npos) << "a run began after the interrupt";
  }
}

// The messages of the alerts in the ring, oldest first.
std::vector<std::string> ringMessages(const ztest::ConsulTestServer& consul) {
  consul::ClientConfig cfg;
  cfg.Address = consul.address();
  cfg.Token = kToken;
  auto view = alerttrack::ReadRing(consul::APIClient(cfg));
  std::vector<std::string> out;
  if (!view) return out;
  for (const auto& a : view->alerts) {
    auto p = event::parse::Payload("notification", a.payload);
    if (p) out.push_back(dynamic_cast<const event::notification::Payload&>(**p).AsBase().Message);
  }
  return out;
}

std::string alertEnvelope(const std::string& message) {
  return R"({"version":2,"id":")" + event::NewUUID() +
         R"(","type":"notification","payloadType":"application/vnd.zol.event.notification;version=1",)"
         R"("timeStamp":"2018-03-02T15:11:00.500000-05:00","user":"ops","headers":{},"payload":{"version":1,)"
         R"("timeStamp":"2018-03-02T15:11:00.500000-05:00","level":"alert","category":"e2e","type":"base",)"
         R"("source":"tracker","message":")" + message + R"("}})";
}

TEST(AlertTrack, KeepsPublishedAlertsInTheRing) {
  ZOL_REQUIRE_BROKER(uri);
  ztest::EnvGuard env;
  env.Set("KIV_AMQP_URI", uri);
  ztest::ConsulTestServer consul;
  consul.SetToken(kToken);
  consul.SetKey("config/ops/alert-track/max", "10");

  // The tracker's queue is named after its program: a copy under a name of
  // its own keeps other runs of this test off that queue.
  ztest::TempDir bin;
  const std::string program = bin.Join(e2e::tb::Unique("zol-alert-track"));
  std::filesystem::copy_file(ztest::BinPath("zol-alert-track"), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto c = ztest::Child::Start({program, "-debug"}, {.env = trackerEnv(consul.address(), uri), .unset_env = kUnset});
  ASSERT_TRUE(c) << c.error().text();

  // The size is written once the run's queue is bound.
  ASSERT_TRUE(ztest::WaitFor("the ring's size", [&] { return consul.GetKey(alerttrack::MaxKey()).has_value(); }))
      << c->Wait(1s).err;
  EXPECT_EQ(consul.GetKey(alerttrack::MaxKey())->value, "10");

  const std::string mark = e2e::tb::Unique("m");
  std::vector<std::string> published;
  for (int i = 1; i <= 7; ++i) published.push_back(alertEnvelope(mark + "-" + std::to_string(i)));
  // An event of another type that arrives under an alert's routing key.
  std::string metric =
      R"({"version":2,"id":"m1","type":"metric","payloadType":"application/vnd.zol.event.metric;version=1",)"
      R"("timeStamp":"2018-03-02T15:11:00.500000-05:00","user":"ops","headers":{"routing-key":)"
      R"("notification.e2e.base.tracker.alert"},"payload":{"version":1,"collectorName":"c","collectorVersion":"1.0",)"
      R"("timeStamp":"2018-03-02T15:11:00.500000-05:00","measurements":[]}})";
  published.insert(published.begin() + 3, metric);
  e2e::Publish("zol.notification", published);

  // All seven, in order (alerts of other tests on the shared exchange may
  // sit between them).
  std::vector<std::string> want;
  for (int i = 1; i <= 7; ++i) want.push_back(mark + "-" + std::to_string(i));
  std::vector<std::string> mine;
  (void)ztest::WaitFor("the seven alerts in the ring", [&] {
    mine.clear();
    for (const std::string& m : ringMessages(consul)) {
      if (m.rfind(mark, 0) == 0) mine.push_back(m);
    }
    return mine == want;
  });
  EXPECT_EQ(mine, want);

  c->Signal(SIGINT);
  ztest::ChildResult r = c->Wait(60s);
  EXPECT_FALSE(r.timed_out) << "the interrupt did not end the run";
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("Failed to read notification: Invalid payload type: metric"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Initializing handler for last 10 alerts"), std::string::npos) << r.err;
}

}  // namespace
