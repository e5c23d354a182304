/*
 * Runs the alert tracker against a test Consul server and checks the keys it leaves behind. A
 * typical test builds a ConsulFixture, seeds keys or faults, calls Start, feeds Event, and then
 * reads single keys or the whole ring as text. Ring text such as "3/2: C D E" gives the count, the
 * head slot and the messages from oldest to newest. Tables that seed keys or faults build a
 * fixture for each row, so that a row starts from its own keys.
 */
#include "alerttrack/tracker.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerttrack/alerttrack_testenv.h"
#include "alerttrack/entry.h"
#include "alerttrack/ring.h"
#include "eventsub/eventsub_testenv.h"

namespace alerttrack {
namespace {

using testenv::alertEvent;
using testenv::ringText;

// A missing key gives a marker text, so a comparison fails readably instead of dereferencing an
// empty result.
std::string value(const ztest::ConsulTestServer& consul, const std::string& key) {
  auto kv = consul.GetKey(key);
  return kv ? kv->value : "<absent>";
}

TEST(Tracker, FirstAlertThenWrapAround) {
  testenv::ConsulFixture f;
  lastNHandler h(3);
  ASSERT_TRUE(h.Start());
  EXPECT_EQ(value(f.consul, MaxKey()), "3");
  EXPECT_EQ(h.kvPath(), "ops/alerts/lastN");

  ASSERT_TRUE(h.Event(alertEvent("A")));
  EXPECT_EQ(value(f.consul, HeadKey()), "00");
  EXPECT_EQ(value(f.consul, CountKey()), "1");
  const std::string slot = value(f.consul, SlotKey(0));
  // The payload, indented, not the envelope.
  EXPECT_TRUE(slot.starts_with("{\n  \"version\": 1,\n  \"timeStamp\": ")) << slot;
  EXPECT_NE(slot.find("\n  \"message\": \"A\""), std::string::npos) << slot;

  // With A in slot 0, B and C fill slots 1 and 2, then D overwrites slot 0 and E slot 1. The
  // oldest alert left is C, so the head is 02.
  for (const char* m : {"B", "C", "D", "E"}) ASSERT_TRUE(h.Event(alertEvent(m)));
  EXPECT_EQ(value(f.consul, HeadKey()), "02");
  EXPECT_EQ(value(f.consul, CountKey()), "3");
  EXPECT_EQ(ringText(f.consul), "3/2: C D E");
}

// The ring as another size left it, then one alert from a tracker of the
// size given; the alert always lands inside the ring, newest last.
TEST(Tracker, LoweredAndLargerSizes) {
  struct Row {
    std::int64_t size;
    std::string count, head;
    std::string wantCount, wantHead, wantSlot;
  };
  // While the ring has room the alert goes to head + count: 0 + 105 is slot 105. In a full ring it
  // takes the head's slot and the head moves on, from 29 to 00 at size 30. A head beyond the
  // lowered size wraps: 25 mod 10 is slot 05.
  const Row rows[] = {
      {10, "30", "05", "10", "06", "05"},   // lowered from 30: clamped, full
      {10, "12", "25", "10", "06", "05"},
      {120, "105", "00", "106", "00", "105"},
      {30, "30", "29", "30", "00", "29"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    testenv::ConsulFixture f;
    f.consul.SetKey(CountKey(), row.count);
    f.consul.SetKey(HeadKey(), row.head);
    lastNHandler h(row.size);
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.Event(alertEvent("new")));
    EXPECT_EQ(value(f.consul, CountKey()), row.wantCount);
    EXPECT_EQ(value(f.consul, HeadKey()), row.wantHead);
    EXPECT_NE(value(f.consul, SlotKey(std::stoll(row.wantSlot))).find("\"new\""), std::string::npos);
    EXPECT_EQ(SlotName(std::stoll(row.wantSlot)), row.wantSlot);
    const std::string ring = ringText(f.consul);
    EXPECT_TRUE(ring.ends_with(" new")) << ring;
  }
}

TEST(Tracker, GarbageHeadOrCountIsRepairedWithAWarning) {
  struct Row {
    std::string count, head;
    std::string wantCount, wantHead;
    std::string warning;
  };
  // A bad count restarts at 0, so the new alert makes it 1, while a good head such as 07 is kept.
  // A bad head restarts at 0 while the count goes on from 3 to 4.
  const Row rows[] = {
      {"abc", "07", "1", "07", "ops/alerts/lastN/count holds \"abc\""},
      {"-4", "02", "1", "02", "ops/alerts/lastN/count holds \"-4\""},
      {"3", "x", "4", "00", "ops/alerts/lastN/head holds \"x\""},
      {"3", "-1", "4", "00", "ops/alerts/lastN/head holds \"-1\""},
      {"", "", "1", "00", "ops/alerts/lastN/count holds \"\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count + "/" + row.head);
    testenv::ConsulFixture f;
    f.consul.SetKey(CountKey(), row.count);
    f.consul.SetKey(HeadKey(), row.head);
    eventsub::testenv::CapturedLog log(logging::Level::warn);
    lastNHandler h(30);
    ASSERT_TRUE(h.Start());
    ASSERT_TRUE(h.Event(alertEvent("after")));
    EXPECT_EQ(value(f.consul, CountKey()), row.wantCount);
    EXPECT_EQ(value(f.consul, HeadKey()), row.wantHead);
    EXPECT_EQ(log.count(row.warning), 1) << log.text();
    EXPECT_TRUE(ringText(f.consul).ends_with(" after")) << ringText(f.consul);
  }
}

TEST(Tracker, EventsThatAreNoAlertNotification) {
  testenv::ConsulFixture f;
  eventsub::testenv::CapturedLog log(logging::Level::warn);
  lastNHandler h(30);
  ASSERT_TRUE(h.Start());
  struct Row {
    std::string bytes;
    std::string error;
  };
  const Row rows[] = {
      {testenv::metricEvent(), "Invalid payload type: metric"},
      {"not json", ""},
  };
  for (const Row& row : rows) {
    auto r = h.Event(row.bytes);
    ASSERT_FALSE(r);
    // An empty expected text means that only the failure is checked, not the parser's wording.
    if (!row.error.empty()) {
      EXPECT_EQ(r.error().text(), row.error);
    }
  }
  EXPECT_EQ(log.count("Failed to read notification: "), 2) << log.text();
  EXPECT_EQ(log.count("Failed to read notification: Invalid payload type: metric"), 1) << log.text();
  // A refused event must leave the ring untouched, so no count key may exist.
  EXPECT_FALSE(f.consul.GetKey(CountKey()));
}

// Consul failing part-way through an update: a passing failure is retried;
// a lasting one is reported, and what was committed stays readable.
TEST(Tracker, ConsulFailingPartWay) {
  struct Row {
    std::string name;
    ztest::Fault fault;
    bool stored;           // Event succeeds
    std::string ring;      // what a reader sees afterwards
    std::string afterNext;  // and after one more alert with the fault gone
  };
  // With `times` at 0 the fault lasts until ClearFaults; with 1 it hits a single request, which a
  // retry gets past.
  auto fault = [](std::string method, std::string path, int times) {
    ztest::Fault f;
    f.method = std::move(method);
    f.path_prefix = "/v1/kv/" + path;
    f.times = times;
    f.status = 500;
    f.body = "boom";
    return f;
  };
  // The count write is the commit point. If it fails, nothing is stored and b becomes the first
  // alert. If the slot write fails, the count already stands at 1, so the gap shows as "-" and b
  // goes to slot 1. If only the head copy fails, a is still in its slot.
  const Row rows[] = {
      {"slot write fails once", fault("PUT", SlotKey(0), 1), true, "1/0: a", "2/0: a b"},
      {"count read fails once", fault("GET", CountKey(), 1), true, "1/0: a", "2/0: a b"},
      {"count write keeps failing", fault("PUT", CountKey(), 0), false, "0/0:", "1/0: b"},
      {"slot write keeps failing", fault("PUT", SlotKey(0), 0), false, "1/0: -", "2/0: - b"},
      {"head write keeps failing", fault("PUT", HeadKey(), 0), false, "<no head>", "2/0: a b"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testenv::ConsulFixture f;
    eventsub::testenv::CapturedLog log(logging::Level::warn);
    lastNHandler h(30);
    ASSERT_TRUE(h.Start());
    f.consul.AddFault(row.fault);
    EXPECT_EQ(bool(h.Event(alertEvent("a"))), row.stored);
    EXPECT_EQ(log.count("Failed to write the notification: "), row.stored ? 0 : 1) << log.text();
    // A count without a head key is what a failing head write leaves behind; it gets its own
    // marker instead of a ring text.
    const std::string ring = f.consul.GetKey(HeadKey()) || !f.consul.GetKey(CountKey()) ? ringText(f.consul)
                                                                                          : "<no head>";
    EXPECT_EQ(ring, row.ring);
    f.consul.ClearFaults();
    ASSERT_TRUE(h.Event(alertEvent("b")));
    EXPECT_EQ(ringText(f.consul), row.afterNext);
  }
}

TEST(Tracker, StartReportsAFailedSizeWrite) {
  testenv::ConsulFixture f;
  ztest::Fault fault;
  fault.method = "PUT";
  fault.path_prefix = "/v1/kv/" + MaxKey();
  fault.status = 403;
  fault.body = "Permission denied";
  f.consul.AddFault(fault);
  lastNHandler h(30);
  auto r = h.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "Unable to write to Conusl at ops/alerts/lastN/max: Unexpected response code: 403 (Permission denied)");
}

TEST(Tracker, RingSizeFromTheConfiguration) {
  eventsub::testenv::CapturedLog log(logging::Level::warn);
  // Shared by the calls below, so the four unusable texts warn once between them.
  bool warned = false;
  struct Row {
    std::string text;
    std::int64_t size;
  };
  const Row rows[] = {{"30", 30}, {"120", 120}, {"1", 1}, {"ten", 30}, {"0", 30}, {"-5", 30}, {"100001", 30}};
  for (const Row& row : rows) EXPECT_EQ(ringSize(row.text, &warned), row.size) << row.text;
  // One warning in the process, for the first unusable value.
  EXPECT_EQ(log.count("invalidConfig"), 1) << log.text();
}

}  // namespace
}  // namespace alerttrack
