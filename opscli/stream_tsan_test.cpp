// The stream's three threads: the timer's shutdown racing the receive loop,
// the broker ending the stream, and the owner joining both on every way
// out. Run under ThreadSanitizer.
#include "opscli/stream.h"


#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "common/event/publisher/publisher.h"
#include "testing/broker_testenv.h"
#include "common/event/samples_testenv.h"
#include "opscli/opscli_testenv.h"

namespace opscli {
namespace {

namespace tb = ztest::broker;
using namespace std::chrono_literals;

TEST(ShutdownTimer, WaitsThenShutsDownUnlessCancelled) {
  core::Chan<std::monostate> cancel(0);
  std::atomic<int> calls{0};
  auto shutdown = [&]() -> core::Result<void> {
    ++calls;
    return core::Error::New("already closed");  // logged, not fatal
  };
  EXPECT_FALSE(shutdownTimer(0s, shutdown, cancel));
  EXPECT_FALSE(shutdownTimer(-1s, shutdown, cancel));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(shutdownTimer(50ms, shutdown, cancel));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);
  EXPECT_EQ(calls.load(), 1);

  // Cancelled from another thread while it waits.
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    cancel.Close();
  });
  EXPECT_FALSE(shutdownTimer(1h, shutdown, cancel));
  closer.join();
  EXPECT_EQ(calls.load(), 1);
}

class StreamThreads : public tb::BrokerTest {
 protected:
  void SetUp() override {
    tb::BrokerTest::SetUp();
    ZOL_REQUIRE_BROKER(broker);
    testenv::Catalogs();
    exchange_ = tb::Unique("zol.test.opscli");
  }
  void TearDown() override {
    if (uri.empty()) return;
    // The exchange was made up for the test: it goes with it.
    auto conn = event::rabbitmq::Dial(uri);
    if (!conn) return;
    if (auto ch = (*conn)->OpenChannel()) (void)ch->DeleteExchange(exchange_);
  }

  StreamSpec spec(core::Duration timeout) {
    return {.exchange = exchange_, .bindingKey = "#", .consumerTag = "", .listeningID = "metricListening",
            .completedID = "streamCompleted", .timeout = timeout};
  }

  std::string exchange_;
  testenv::CapturedOut out_;
};

TEST_F(StreamThreads, TimeOutEndsAStreamThatIsPrinting) {
  auto s = EventStream::Open(spec(400ms));
  ASSERT_TRUE(s) << s.error().text();
  auto publisher = event::publisher::NewAMQP(exchange_);
  ASSERT_TRUE(publisher);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    auto e = event::rabbitmq::testevents::Parse(event::rabbitmq::testevents::Samples()[1]);
    while (!stop.load()) {
      (void)(*publisher)->Publish(&e);
      std::this_thread::sleep_for(2ms);
    }
  });
  int printed = 0;
  auto r = (*s)->Run([&](const std::string&) {
    ++printed;
    std::this_thread::sleep_for(1ms);  // the receive loop waits for each hand-over
  });
  stop.store(true);
  feeder.join();
  (void)(*publisher)->Shutdown();
  EXPECT_TRUE(r) << r.error().text();
  EXPECT_GT(printed, 0);
  EXPECT_TRUE(out_.text().starts_with("Listening for metrics...CTRL+C to quit\n"));
}

TEST_F(StreamThreads, BrokerClosingEndsTheStreamWithAnError) {
  tb::RelayedBroker relayed(uri);
  env.Set("KIV_AMQP_URI", relayed.uri());
  auto s = EventStream::Open(spec(1h));
  ASSERT_TRUE(s) << s.error().text();
  // Closed once the run consumes.
  std::atomic<int> closed{0};
  std::thread closer([&] {
    EXPECT_TRUE(ztest::WaitFor("the stream to consume", [&] { return relayed.ConsumersStarted() >= 1; }));
    closed = relayed.CloseAll();
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto r = (*s)->Run([](const std::string&) {});
  closer.join();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(r.error().text(), "The broker closed the stream");
  // The hour-long timer was stopped, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5min);
}

TEST_F(StreamThreads, OpenedButNeverRun) {
  auto s = EventStream::Open(spec(1h));
  ASSERT_TRUE(s) << s.error().text();
  s->reset();  // closes the consumer; there are no threads to join
}

}  // namespace
}  // namespace opscli
