// Two trackers updating one ring at once. Also run under ThreadSanitizer.
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "alerttrack/alerttrack_testenv.h"
#include "alerttrack/ring.h"
#include "alerttrack/tracker.h"
#include "eventsub/eventsub_testenv.h"

namespace alerttrack {
namespace {

TEST(TwoTrackers, LoseNoAlertAndAgreeOnTheHead) {
  struct Row {
    std::int64_t size;
    int perTracker;
  };
  for (const Row row : {Row{200, 40}, Row{16, 41}}) {
    SCOPED_TRACE(row.size);
    testenv::ConsulFixture f;
    eventsub::testenv::CapturedLog log(logging::Level::warn);
    // Slow reads of the count widen the window in which the two collide.
    ztest::Fault slow;
    slow.method = "GET";
    slow.path_prefix = "/v1/kv/" + CountKey();
    slow.times = 0;
    slow.delay = std::chrono::milliseconds(2);
    f.consul.AddFault(slow);

    lastNHandler a(row.size), b(row.size);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    auto feed = [&](lastNHandler& h, const std::string& who) {
      for (int i = 0; i < row.perTracker; ++i) EXPECT_TRUE(h.Event(testenv::alertEvent(who + std::to_string(i))));
    };
    std::thread ta(feed, std::ref(a), "a"), tb(feed, std::ref(b), "b");
    ta.join();
    tb.join();
    EXPECT_EQ(log.text(), "");

    const int total = 2 * row.perTracker;
    const std::int64_t kept = std::min<std::int64_t>(row.size, total);
    std::istringstream ring(testenv::ringText(f.consul));
    std::string head;
    ring >> head;
    const std::int64_t wantHead = total > row.size ? (total - row.size) % row.size : 0;
    EXPECT_EQ(head, std::to_string(kept) + "/" + std::to_string(wantHead) + ":");
    std::vector<std::string> alerts;
    for (std::string m; ring >> m;) alerts.push_back(m);
    ASSERT_EQ(alerts.size(), static_cast<std::size_t>(kept));
    // Every slot holds a different alert: no two updates took one slot.
    EXPECT_EQ(std::set<std::string>(alerts.begin(), alerts.end()).size(), alerts.size());
    // Each tracker's own alerts keep their order in the ring.
    int lastA = -1, lastB = -1;
    for (const std::string& m : alerts) {
      int& last = m[0] == 'a' ? lastA : lastB;
      EXPECT_GT(std::stoi(m.substr(1)), last) << m;
      last = std::stoi(m.substr(1));
    }
    // The head copy agrees with the head the count key carries.
    EXPECT_EQ(testenv::flagsHead(f.consul), wantHead);
  }
}

}  // namespace
}  // namespace alerttrack
