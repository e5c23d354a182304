#include "common/event/publisher/publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <streambuf>
#include <string>

#include "common/core/json.h"
#include "common/event/metric/metric.h"
#include "common/event/rabbitmq/rabbitmq.h"
#include "testing/broker_testenv.h"
#include "testing/test_support.h"
#include "common/event/samples_testenv.h"
#include "common/event/event_testenv.h"
#include "common/service/identity.h"

namespace event::publisher {
namespace {

namespace tb = ztest::broker;

ZOLEvent MetricEvent(const std::string& collector = "disk usage") {
  auto e = New(metric::NewPayload(collector, "1.0.0"));
  EXPECT_TRUE(e);
  return *e;
}

class FailingPublisher final : public Publisher {
 public:
  explicit FailingPublisher(std::string text) : text_(std::move(text)) {}
  core::Result<void> Publish(ZOLEvent*) override {
    ++calls;
    return core::Error::New(text_);
  }
  core::Result<void> Shutdown() override { return core::Error::New(text_ + " at shutdown"); }
  int calls = 0;

 private:
  std::string text_;
};

TEST(PublisherManager, HandsEveryEnvelopeToAllAndReturnsTheFailure) {
  auto m = NewMultiPublisher();
  ZOLEvent e = MetricEvent();
  EXPECT_TRUE(m->Publish(&e)) << "a manager with no publishers succeeds";

  std::ostringstream out;
  format::JSONFormat compact(false);
  auto failing = std::make_shared<FailingPublisher>("broker down");
  m->AddPublisher("amqp", failing);
  m->AddPublisher("console", NewWriterPublisher(out, compact));
  auto r = m->Publish(&e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "broker down");
  EXPECT_EQ(failing->calls, 1);
  const std::string written = out.str();
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << "the console line is still written";

  auto copy = m->Publishers();
  m->RemovePublisher("amqp");
  m->RemovePublisher("never there");
  EXPECT_EQ(m->GetPublisher("amqp"), nullptr);
  EXPECT_EQ(copy.size(), 2u) << "the copy keeps its entries";
  EXPECT_TRUE(m->Publish(&e));

  m->AddPublisher("amqp", failing);
  auto s = m->Shutdown();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "broker down at shutdown");
  EXPECT_EQ(m->Publishers().size(), 2u) << "entries stay after shutdown";
}

// A stream buffer that refuses every write.
class BrokenBuf final : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST(WriterPublisher, OneCompactLinePerEnvelope) {
  std::ostringstream out;
  format::JSONFormat compact(false);
  WriterPublisher w(out, compact);
  ZOLEvent a = MetricEvent("a"), b = MetricEvent("b");
  ASSERT_TRUE(w.Publish(&a));
  ASSERT_TRUE(w.Publish(&b));
  std::istringstream lines(out.str());
  std::string line;
  std::size_t bytes = 0;
  int n = 0;
  while (std::getline(lines, line)) {
    ++n;
    bytes += line.size();
    auto j = core::ParseJson(line);
    ASSERT_TRUE(j) << line;
    EXPECT_TRUE(IsEventTimeStamp((*j)["headers"]["zol-published-timestamp"].get<std::string>())) << line;
  }
  EXPECT_EQ(n, 2);
  EXPECT_EQ(out.str().back(), '\n');
  EXPECT_EQ(w.publishCount(), 2u);
  EXPECT_EQ(w.totalPublishSize(), bytes);

  BrokenBuf broken;
  std::ostream bad(&broken);
  WriterPublisher failing(bad, compact);
  EXPECT_FALSE(failing.Publish(&a));
  EXPECT_EQ(failing.errorCount(), 1u);
  EXPECT_FALSE(failing.Publish(nullptr));
}

class AMQPPublisherTest : public tb::BrokerTest {
 protected:
  void SetUp() override {
    tb::BrokerTest::SetUp();
    exchange = tb::Unique("zol.test.pub");
  }
  std::unique_ptr<AMQPPublisher> Make() {
    auto p = NewAMQP(exchange);
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::move(*p) : nullptr;
  }

  // A publisher whose connections go through `relayed`, which a test
  // closes under it.
  std::unique_ptr<AMQPPublisher> MakeThrough(tb::RelayedBroker& relayed) {
    env.Set("KIV_AMQP_URI", relayed.uri());
    return Make();
  }

  std::string exchange;
};

TEST_F(AMQPPublisherTest, MessageCarriesTheWireProperties) {
  ZOL_REQUIRE_BROKER(broker);
  auto p = Make();
  ASSERT_TRUE(p);
  tb::HoldQueue q(uri, exchange, "#");
  ASSERT_TRUE(q.ok());
  ZOLEvent e = MetricEvent();
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_TRUE(p->Publish(&e));
  auto m = q.Get();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->exchange, exchange);
  EXPECT_EQ(m->routingKey, "metric.disk-usage");
  EXPECT_EQ(m->contentType, "application/vnd.zol.event+json");
  EXPECT_EQ(m->contentEncoding, "utf8");
  EXPECT_EQ(m->appID, service::ServiceID());
  EXPECT_FALSE(m->hasHeaders);
  EXPECT_EQ(m->deliveryMode, 0) << "not persistent";
  EXPECT_GE(m->timestamp, before);
  auto body = core::ParseJson(m->body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["headers"]["zol-published-timestamp"], e.Headers["zol-published-timestamp"]);
  EXPECT_EQ((*body)["id"], e.ID);
  EXPECT_EQ(p->publishCount(), 1u);
  EXPECT_EQ(p->totalPublishSize(), m->body.size());
  EXPECT_TRUE(p->Shutdown());
}

TEST_F(AMQPPublisherTest, ContentTypeRoutingKeyAndExtendedHeaders) {
  ZOL_REQUIRE_BROKER(broker);
  auto p = Make();
  ASSERT_TRUE(p);
  tb::HoldQueue q(uri, exchange, "#");
  struct Row {
    const char* contentType;  // null: header absent
    const char* routingKey;   // null: header absent
    const char* extended;     // KIV_AMQP_EXTENDED_HEADERS, null: unset
    std::string wantContentType, wantKey;
    bool keyInBody;
  };
  const Row rows[] = {
      {nullptr, nullptr, nullptr, "application/vnd.zol.event+json", "metric.disk-usage", false},
      {"application/vnd.zol.event+json", nullptr, nullptr, "application/vnd.zol.event+json", "metric.disk-usage", false},
      {"", nullptr, nullptr, "+json", "metric.disk-usage", false},
      {"text/plain", nullptr, nullptr, "text/plain+json", "metric.disk-usage", false},
      {nullptr, "a.b.c", nullptr, "application/vnd.zol.event+json", "a.b.c", false},
      {nullptr, "", nullptr, "application/vnd.zol.event+json", "metric.disk-usage", false},
      {nullptr, nullptr, "true", "application/vnd.zol.event+json", "metric.disk-usage", true},
      {nullptr, "x.y", "true", "application/vnd.zol.event+json", "x.y", true},
      {nullptr, nullptr, "TRUE", "application/vnd.zol.event+json", "metric.disk-usage", false},
      {nullptr, nullptr, "1", "application/vnd.zol.event+json", "metric.disk-usage", false},
  };
  for (const Row& r : rows) {
    ZOLEvent e = MetricEvent();
    if (r.contentType) e.Headers["zol-content-type"] = r.contentType;
    if (r.routingKey) e.Headers["routing-key"] = r.routingKey;
    if (r.extended) {
      env.Set("KIV_AMQP_EXTENDED_HEADERS", r.extended);
    } else {
      env.Unset("KIV_AMQP_EXTENDED_HEADERS");
    }
    ASSERT_TRUE(p->Publish(&e));
    auto m = q.Get();
    ASSERT_TRUE(m) << r.wantKey;
    EXPECT_EQ(m->contentType, r.wantContentType);
    EXPECT_EQ(m->routingKey, r.wantKey);
    auto body = core::ParseJson(m->body);
    ASSERT_TRUE(body);
    const auto& headers = (*body)["headers"];
    if (r.keyInBody) {
      EXPECT_EQ(headers.value("routing-key", ""), r.wantKey);
    } else {
      EXPECT_EQ(headers.value("routing-key", "<absent>"), r.routingKey ? r.routingKey : "<absent>");
    }
  }
}

TEST_F(AMQPPublisherTest, RefusedEnvelopesSendNothing) {
  ZOL_REQUIRE_BROKER(broker);
  auto p = Make();
  ASSERT_TRUE(p);
  tb::HoldQueue q(uri, exchange, "#");
  ZOLEvent noPayload = MetricEvent();
  noPayload.Payload = nullptr;
  ZOLEvent mismatch = MetricEvent();
  mismatch.Type = "log";
  struct Row {
    ZOLEvent* e;
    std::string want;
  };
  const Row rows[] = {
      {nullptr, "nil event"},
      {&noPayload, "nil payload"},
      {&mismatch, "payload type does not match event type: metric : log"},
  };
  for (const Row& r : rows) {
    auto res = p->Publish(r.e);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().text(), r.want);
  }
  EXPECT_FALSE(q.Get(std::chrono::milliseconds(300)));
  EXPECT_EQ(p->errorCount(), 3u);
}

TEST_F(AMQPPublisherTest, PassiveDeclareOfAMissingExchangeFails) {
  ZOL_REQUIRE_BROKER(broker);
  env.Set("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE", "true");
  auto missing = NewAMQP(exchange);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("NOT_FOUND - no exchange '" + exchange + "'"), std::string::npos)
      << missing.error().text();
  EXPECT_FALSE(NewAMQP(exchange)) << "the passive declaration created nothing";

  // The switch is read at every call.
  env.Unset("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE");
  auto made = Make();
  ASSERT_TRUE(made);
  env.Set("KIV_AMQP_EXCHANGE_DECLARE_PASSIVE", "true");
  EXPECT_TRUE(Make());
  tb::HoldQueue cleanup(uri, exchange, "#");
}

TEST_F(AMQPPublisherTest, PasswordNeverInErrors) {
  ZOL_REQUIRE_BROKER(broker);
  env.Set("KIV_AMQP_URI", "amqp://guest:wrongsecret@" + uri.substr(uri.find('@') + 1));
  auto p = NewAMQP(exchange);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text().rfind("dial: ", 0), 0u) << p.error().text();
  EXPECT_EQ(p.error().text().find("wrongsecret"), std::string::npos) << p.error().text();
  env.Set("KIV_AMQP_URI", "amqp://guest:wrongsecret@127.0.0.1:1/");
  auto down = NewAMQP(exchange);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text().find("wrongsecret"), std::string::npos) << down.error().text();
}

TEST_F(AMQPPublisherTest, BrokerClosedConnectionIsReportedThenReopened) {
  ZOL_REQUIRE_BROKER(broker);
  tb::RelayedBroker relayed(uri);
  auto p = MakeThrough(relayed);
  ASSERT_TRUE(p);
  auto now = std::chrono::steady_clock::now();
  p->SetClock([&now] { return now; });
  tb::HoldQueue q(uri, exchange, "#");

  ZOLEvent e1 = MetricEvent(), e2 = MetricEvent(), e3 = MetricEvent(), e4 = MetricEvent();
  ASSERT_TRUE(p->Publish(&e1));

  // The first closure is mended at once: the publish reconnects and sends.
  ASSERT_GE(relayed.CloseAll(), 1);
  auto r2 = p->Publish(&e2);
  ASSERT_TRUE(r2) << r2.error().text();

  // A second closure within the reconnect interval is reported, not hidden.
  now += std::chrono::seconds(10);
  ASSERT_GE(relayed.CloseAll(), 1);
  auto r3 = p->Publish(&e3);
  ASSERT_FALSE(r3);
  EXPECT_TRUE(r3.error().Is(rabbitmq::ErrClosed())) << r3.error().text();
  auto r3again = p->Publish(&e3);
  EXPECT_FALSE(r3again);

  // Once the interval has passed the next publish reconnects.
  now += std::chrono::seconds(16);
  auto r4 = p->Publish(&e4);
  ASSERT_TRUE(r4) << r4.error().text();

  std::vector<std::string> ids;
  while (auto m = q.Get(std::chrono::milliseconds(1000))) {
    auto body = core::ParseJson(m->body);
    ASSERT_TRUE(body);
    ids.push_back((*body)["id"].get<std::string>());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{e1.ID, e2.ID, e4.ID}));
  EXPECT_EQ(p->publishCount(), 3u);
  EXPECT_EQ(p->errorCount(), 2u);
}

// A queue that holds one message and makes the broker refuse the rest.
class FullQueue {
 public:
  FullQueue(const std::string& uri, const std::string& exchange) : name_(tb::Unique("zol.test.full")) {
    auto c = rabbitmq::Dial(uri);
    if (!c) return;
    conn_ = std::move(*c);
    auto ch = conn_->OpenChannel();
    if (!ch) return;
    channel_ = *ch;
    rabbitmq::QueueOptions qo;
    qo.rejectAbove = 1;
    ok_ = channel_.DeclareExchange(exchange).has_value() && channel_.DeclareQueue(name_, qo).has_value() &&
          channel_.Bind(name_, exchange, "#").has_value();
  }
  ~FullQueue() {
    if (conn_) (void)channel_.DeleteQueue(name_);
  }
  bool ok() const { return ok_; }

 private:
  std::string name_;
  rabbitmq::ConnectionPtr conn_;
  rabbitmq::Channel channel_;
  bool ok_ = false;
};

TEST_F(AMQPPublisherTest, RefusedByTheBrokerIsAFailureAndNeverCounted) {
  ZOL_REQUIRE_BROKER(broker);
  auto p = Make();
  ASSERT_TRUE(p);
  FullQueue full(uri, exchange);
  ASSERT_TRUE(full.ok());

  ZOLEvent first = MetricEvent(), second = MetricEvent();
  ASSERT_TRUE(p->Publish(&first));
  auto refused = p->Publish(&second);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the broker refused the message (nack)");

  // In flight the same: each refusal reaches its own completion.
  int ok = 0, failed = 0;
  for (int i = 0; i < 5; ++i) {
    ZOLEvent e = MetricEvent();
    p->PublishAsync(&e, [&](const core::Result<void>& r) { ++(r ? ok : failed); });
  }
  EXPECT_TRUE(p->Flush());
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(failed, 5);
  EXPECT_EQ(p->publishCount(), 1u);
  EXPECT_EQ(p->errorCount(), 6u);
}

TEST_F(AMQPPublisherTest, AWindowInFlightOutlivesOneCloseAndFailsOnTheNext) {
  ZOL_REQUIRE_BROKER(broker);
  tb::RelayedBroker relayed(uri);
  auto p = MakeThrough(relayed);
  ASSERT_TRUE(p);
  auto now = std::chrono::steady_clock::now();
  p->SetClock([&now] { return now; });
  tb::HoldQueue q(uri, exchange, "#");
  ASSERT_TRUE(q.ok());

  std::vector<std::string> outcomes;
  auto send = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ZOLEvent e = MetricEvent();
      p->PublishAsync(&e, [&](const core::Result<void>& r) { outcomes.push_back(r ? "ok" : r.error().text()); });
    }
  };
  // More than a window: the sender waits for confirms part-way.
  send(static_cast<int>(AMQPPublisher::kWindow) + 44);
  ASSERT_TRUE(p->Flush());
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), static_cast<long>(AMQPPublisher::kWindow) + 44);

  // Closed under it: the connection is reopened and the messages go out.
  outcomes.clear();
  ASSERT_GE(relayed.CloseAll(), 1);
  send(20);
  ASSERT_TRUE(p->Flush());
  EXPECT_EQ(outcomes, std::vector<std::string>(20, "ok"));

  // Closed again within the reconnect interval: every message fails.
  outcomes.clear();
  now += std::chrono::seconds(5);
  ASSERT_GE(relayed.CloseAll(), 1);
  send(20);
  (void)p->Flush();
  ASSERT_EQ(outcomes.size(), 20u);
  EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "ok"), 0);
  EXPECT_EQ(p->publishCount(), AMQPPublisher::kWindow + 64);
  EXPECT_EQ(p->errorCount(), 20u);

  std::size_t arrived = 0;
  while (q.Get(std::chrono::milliseconds(500))) ++arrived;
  EXPECT_GE(arrived, AMQPPublisher::kWindow + 64) << "a confirmed message is missing";
}

// The broker's confirm and its close of the connection, read in one go:
// the message was taken, so it is a success and is not sent again.
TEST_F(AMQPPublisherTest, AConfirmReadTogetherWithTheCloseStillCounts) {
  ZOL_REQUIRE_BROKER(broker);
  tb::RelayedBroker relayed(uri);
  auto p = MakeThrough(relayed);
  ASSERT_TRUE(p);
  tb::HoldQueue q(uri, exchange, "#");
  ASSERT_TRUE(q.ok());

  std::vector<std::string> outcomes;
  auto send = [&] {
    ZOLEvent e = MetricEvent();
    p->PublishAsync(&e, [&](const core::Result<void>& r) { outcomes.push_back(r ? "ok" : r.error().text()); });
  };
  send();
  // Nothing is read until the flush, by when both wait in the socket.
  ASSERT_TRUE(ztest::WaitFor("the confirm", [&] { return relayed.Confirms() >= 1; }));
  ASSERT_EQ(relayed.CloseAll(), 1);
  EXPECT_TRUE(p->Flush());
  EXPECT_EQ(outcomes, std::vector<std::string>{"ok"});
  EXPECT_TRUE(q.Get());
  EXPECT_FALSE(q.Get(std::chrono::milliseconds(300))) << "a confirmed message was sent again";

  // The next message goes out on a new connection.
  send();
  EXPECT_TRUE(p->Flush());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok"}));
  EXPECT_TRUE(q.Get());
  EXPECT_EQ(p->publishCount(), 2u);
  EXPECT_EQ(p->errorCount(), 0u);
}

}  // namespace
}  // namespace event::publisher
