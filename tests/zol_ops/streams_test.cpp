// The event streams and notify of zol-ops against the test broker: events
// published while a stream runs are printed, malformed and misrouted ones
// are logged and skipped, the time-out ends a stream with status 0, and a
// broker that closes the connection, or cannot be reached, ends it with 2.

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "common/event/event.h"
#include "common/event/log/log.h"
#include "common/event/metric/metric.h"
#include "common/event/notification/notification.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "testing/broker_testenv.h"
#include "tests/zol_ops/zol_ops_testenv.h"

namespace {

namespace tb = ztest::broker;
using namespace std::chrono_literals;
using zolopstest::BaseEnv;
using zolopstest::Command;

constexpr const char* kStamp = "2018-03-02T15:10:57.123456-05:00";
// Long enough for every event of a test to be published while its streams
// run, on a busy machine too (the streams start one after another, and each
// event is published by a program of its own).
constexpr const char* kTimeOut = "60s";

// A word no other run uses, fit for routing keys and sources.
std::string unique(const std::string& prefix) {
  std::string u = tb::Unique(prefix);
  for (char& c : u) {
    if (c == '.') c = '-';
  }
  return u;
}

// Publishes with the suite's publisher command, zol-event-pub: the payload
// wrapped into an event, or, with a routing key, an event that carries that
// key in its header, published as it is.
void publish(const std::string& exchange, event::PayloadPtr payload, const std::string& routingKey = "") {
  std::vector<std::string> argv{ztest::BinPath("zol-event-pub"), "-exchange", exchange};
  core::Result<std::string> text = payload->MarshalJSON();
  if (!routingKey.empty()) {
    auto e = event::New(std::move(payload));
    ASSERT_TRUE(e);
    e->Headers[std::string(event::kHeaderRoutingKey)] = routingKey;
    text = e->MarshalJSON();
    argv.push_back("-events");
  }
  ASSERT_TRUE(text) << text.error().text();
  ztest::ChildResult r = ztest::RunChild(
      argv, {.env = {"KIV_AMQP_URI=" + tb::URI(), "KIV_LOG_FORMAT=message"}, .stdin_text = *text + "\n"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Publishes bytes that are no event.
void publishRaw(const std::string& uri, const std::string& exchange, const std::string& routingKey,
                const std::string& body) {
  auto conn = event::rabbitmq::Dial(uri);
  ASSERT_TRUE(conn) << conn.error().text();
  auto ch = (*conn)->OpenChannel();
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->Publish(exchange, routingKey, body));
  (void)(*conn)->Close();
}

std::shared_ptr<event::notification::BasePayload> notice(const std::string& category,
                                                         event::notification::Level level, const std::string& msg) {
  auto n = event::notification::NewBase();
  n->TimeStamp = kStamp;
  n->Category = category;
  n->Level = level;
  n->Message = msg;
  n->Properties.clear();
  return n;
}

std::shared_ptr<event::log::Payload> logRecord(const std::string& source, event::log::Level level,
                                               const std::string& msg) {
  auto l = event::log::NewPayload();
  l->Version = 1;
  l->TimeStamp = kStamp;
  l->Source = source;
  l->Level = level;
  l->Message = msg;
  l->Properties.clear();
  return l;
}

std::shared_ptr<event::metric::Payload> sample(const std::string& collector) {
  auto m = event::metric::NewPayload(collector, "1.2.3");
  m->TimeStamp = kStamp;
  m->Properties.clear();
  m->AddMeasurement("fs", "/var").AddMetric("used", "percent", "gauge", 1, 87.5);
  return m;
}

// One zol-ops stream started and waited for until it listens.
struct Stream {
  std::optional<ztest::Child> child;
  std::string listening;
  std::chrono::steady_clock::time_point started;
};

class ZolOpsStreams : public tb::BrokerTest {
 protected:
  void SetUp() override {
    tb::BrokerTest::SetUp();
    ZOL_REQUIRE_BROKER(broker);
  }

  std::vector<std::string> env(std::vector<std::string> more = {}) {
    auto e = BaseEnv(consul_.address());
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }

  Stream start(const std::vector<std::string>& args, std::vector<std::string> more = {}) {
    Stream s;
    auto c = ztest::Child::Start(Command(env(std::move(more)), args));
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return s;
    s.child.emplace(std::move(*c));
    s.listening = s.child->ReadLine(60s).value_or("<no line>");
    s.started = std::chrono::steady_clock::now();
    return s;
  }

  ztest::ConsulTestServer consul_{zolopstest::Fixture()};
};

TEST_F(ZolOpsStreams, ShowPublishedEventsUntilTheirTimeOut) {
  const std::string u = unique("zolops");
  const std::string category = "cat-" + u;
  auto metrics = start({"metrics", "--key", "metric." + u, "--timeout", kTimeOut});
  auto notifications = start({"notifications", "--key", "notification." + category + ".#", "--format", "JSON",
                              "--timeout", kTimeOut});
  auto logs = start({"logs", "--source", "^" + u + "$", "--min-level", "WARN", "--format", "message", "--timeout",
                     kTimeOut});
  auto alerts = start({"alerts", "--timeout", kTimeOut});
  EXPECT_EQ(metrics.listening, "Listening for metrics...CTRL+C to quit");
  EXPECT_EQ(notifications.listening, "Listening for notifications...CTRL+C to quit");
  EXPECT_EQ(logs.listening, "Listening for logs...CTRL+C to quit");
  EXPECT_EQ(alerts.listening, "Listening for alerts...CTRL+C to quit");

  publishRaw(uri, "zol.metric", "metric." + u, "not an event");
  publish("zol.metric", sample(u));
  publish("zol.notification", notice(category, event::notification::Level::warn, "disk almost full"));
  // A metric that travels through the notification exchange is no notification.
  publish("zol.notification", sample(u), "notification." + category + ".x.y.info");
  for (auto level : {event::log::Level::info, event::log::Level::warn, event::log::Level::error}) {
    publish("zol.log", logRecord(u, level, "record at " + event::log::ToString(level)));
  }
  publish("zol.log", logRecord(u + "-other", event::log::Level::fatal, "another source"));
  // notify's alert reaches the alerts stream.
  auto notified = zolopstest::ZolOps(env(), {"notify", "--level", "ALERT", "disk", "full " + u});
  EXPECT_EQ(notified.exit_code, 0) << notified.out << notified.err;
  EXPECT_EQ(notified.out, "");

  auto m = metrics.child->Wait(120s);
  EXPECT_EQ(m.exit_code, 0) << m.err;
  EXPECT_EQ(m.out, "2018-03-02T15:10:57.123-05:00 [fs:/var] used=87.5 %\n");
  EXPECT_NE(m.err.find("Invalid event: not an event : "), std::string::npos) << m.err;
  // The time-out counts from the start of the stream.
  const auto took = std::chrono::steady_clock::now() - metrics.started;
  EXPECT_GT(took, 50s);
  EXPECT_LT(took, 120s);

  auto n = notifications.child->Wait(120s);
  EXPECT_EQ(n.exit_code, 0) << n.err;
  EXPECT_NE(n.out.find("\"level\":\"warn\",\"category\":\"" + category + "\",\"type\":\"base\""), std::string::npos)
      << n.out;
  EXPECT_NE(n.out.find("\"message\":\"disk almost full\""), std::string::npos) << n.out;
  EXPECT_EQ(n.out.find("collectorName"), std::string::npos) << n.out;
  EXPECT_NE(n.err.find("Invalid payload: {"), std::string::npos) << n.err;

  auto l = logs.child->Wait(120s);
  EXPECT_EQ(l.exit_code, 0) << l.err;
  EXPECT_EQ(l.out, "record at warn\nrecord at error\n");

  auto a = alerts.child->Wait(120s);
  EXPECT_EQ(a.exit_code, 0) << a.err;
  EXPECT_NE(a.out.find("disk full " + u), std::string::npos) << a.out;
  EXPECT_EQ(a.out.find("disk almost full"), std::string::npos) << a.out;
}

TEST_F(ZolOpsStreams, WholeEventsAndPayloadsInOtherFormats) {
  const std::string u = unique("zolops");
  auto whole = start({"metrics", "--key", "metric." + u, "--format", "event", "--timeout", kTimeOut});
  auto property = start({"metrics", "--key", "metric." + u, "--format", "PROPERTY", "--timeout", kTimeOut});
  publish("zol.metric", sample(u));
  auto w = whole.child->Wait(120s);
  EXPECT_EQ(w.exit_code, 0) << w.err;
  EXPECT_TRUE(w.out.starts_with("{\n")) << w.out;
  EXPECT_NE(w.out.find("\"payloadType\": \"application/vnd.zol.event.metric;version=1\""), std::string::npos) << w.out;
  auto p = property.child->Wait(120s);
  EXPECT_EQ(p.exit_code, 0) << p.err;
  EXPECT_EQ(p.out, "fs__/var__used=87.5\n");
}

TEST_F(ZolOpsStreams, BrokerClosingTheStreamEndsItWithStatus2) {
  const std::string u = unique("zolops");
  tb::RelayedBroker relayed(uri);
  auto s = start({"metrics", "--key", "metric." + u}, {"KIV_AMQP_URI=" + relayed.uri()});
  ASSERT_EQ(s.listening, "Listening for metrics...CTRL+C to quit");
  publish("zol.metric", sample(u));
  ASSERT_EQ(s.child->ReadLine(60s).value_or(""), "2018-03-02T15:10:57.123-05:00 [fs:/var] used=87.5 %");
  ASSERT_GE(relayed.CloseAll(), 1);
  auto r = s.child->Wait(60s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "The broker closed the stream\n");
}

TEST_F(ZolOpsStreams, UnreachableBroker) {
  const std::vector<std::string> broken{"KIV_AMQP_URI=amqp://ops:s3cret@127.0.0.1:1/"};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"notify", "down"}, {"metrics"}, {"alerts"}, {"logs"}, {"notifications"}}) {
    auto r = zolopstest::ZolOps(env(broken), args);
    EXPECT_EQ(r.exit_code, 2) << args[0];
    EXPECT_TRUE(r.out.starts_with("dial")) << args[0] << ": " << r.out;
    EXPECT_EQ((r.out + r.err).find("s3cret"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
