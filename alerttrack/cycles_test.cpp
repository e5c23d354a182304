// The tracker's cycles against the test broker: a broker that closes the
// tracker's connection ends the run, the next cycle reconnects, and the
// stop flag ends the cycles.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "alerttrack/alerttrack_testenv.h"
#include "alerttrack/entry.h"
#include "alerttrack/ring.h"
#include "eventsub/eventsub_testenv.h"
#include "tests/event_sub/broker_testenv.h"

namespace alerttrack {
namespace {

using namespace std::chrono_literals;
namespace e2e = eventtools::e2e;

template <typename Pred>
bool waitFor(Pred done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST(Cycles, ABrokerThatGoesAwayIsReportedAndTheNextCycleReconnects) {
  ZOL_REQUIRE_BROKER(uri);
  testenv::ConsulFixture f("cycles-token");
  e2e::tb::RelayedBroker relayed(uri);
  f.env.Set("KIV_AMQP_URI", relayed.uri());
  f.env.Unset("KIV_DISABLE_DEPENDENCY_CHECK");
  eventsub::testenv::CapturedLog log(logging::Level::info);

  e2e::WaitingQueue q(uri, e2e::tb::Unique("zol.test.track"), "#");
  eventsub::ConsumeCmd cmd;
  cmd.Name = "zol-alert-track";
  auto parsed = cmd.ParseFlags({"-exchange", q.exchange(), "-queue", q.name(), "-key", "#"});
  ASSERT_TRUE(parsed && *parsed == eventsub::ParseOutcome::kRun);
  StopFlag stop;
  cmd.Quit = stop.Quit();
  std::thread cycles([&] { runCycles(cmd, stop); });

  ASSERT_TRUE(waitFor([&] { return f.consul.GetKey(MaxKey()).has_value(); })) << log.text();
  e2e::Publish(q.exchange(), {testenv::alertEvent("before")});
  ASSERT_TRUE(waitFor([&] { return testenv::ringText(f.consul) == "1/0: before"; })) << testenv::ringText(f.consul);

  // The broker closes the connection: the run ends, and the next one
  // writes the size again once it is bound.
  f.consul.DeleteKey(MaxKey());
  ASSERT_TRUE(waitFor([&] { return relayed.ConsumersStarted() >= 1; }));
  ASSERT_GE(relayed.CloseAll(), 1);
  ASSERT_TRUE(waitFor([&] { return f.consul.GetKey(MaxKey()).has_value(); })) << log.text();
  e2e::Publish(q.exchange(), {testenv::alertEvent("after")});
  EXPECT_TRUE(waitFor([&] { return testenv::ringText(f.consul) == "2/0: before after"; }))
      << testenv::ringText(f.consul);

  const auto stopped = std::chrono::steady_clock::now();
  stop.Set();
  cycles.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 30s);
  EXPECT_EQ(log.count("The broker ended the delivery stream"), 1) << log.text();
  EXPECT_EQ(log.count("Starting consumer..."), 2) << log.text();
  EXPECT_EQ(log.count("Consumer exited without an error"), 2) << log.text();
}

}  // namespace
}  // namespace alerttrack
