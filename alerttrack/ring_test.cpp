/*
 * Checks the ring's key names, number parsing, writer step and reader view without a Consul
 * server, since all of these work on plain values. Most cases are table rows whose expected
 * results are spelled out, including clamped, wrapped and malformed state. One test chains writer
 * steps and reads the result back, and the last replays stored fuzz inputs.
 */
#include "alerttrack/ring.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "alerttrack/fuzz/ring_input.h"
#include "testing/test_support.h"

namespace alerttrack {
namespace {

TEST(Ring, KeysAndSlotNames) {
  EXPECT_EQ(MaxKey(), "ops/alerts/lastN/max");
  EXPECT_EQ(CountKey(), "ops/alerts/lastN/count");
  EXPECT_EQ(HeadKey(), "ops/alerts/lastN/head");
  EXPECT_EQ(SlotKey(0), "ops/alerts/lastN/events/00");
  EXPECT_EQ(SlotKey(7), "ops/alerts/lastN/events/07");
  EXPECT_EQ(SlotKey(105), "ops/alerts/lastN/events/105");
}

TEST(Ring, Numbers) {
  struct Row {
    std::string text;
    std::int64_t value;
    std::string error;
  };
  // Leading zeros must parse as decimal because the head is stored with two digits, as in "05".
  // The two extreme values fit exactly, and one more than the largest is a range error rather than
  // a syntax error.
  const Row rows[] = {
      {"0", 0, ""},
      {"05", 5, ""},
      {"+12", 12, ""},
      {"-3", -3, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"x", 0, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {" 5", 0, "strconv.Atoi: parsing \" 5\": invalid syntax"},
      {"5\n", 0, "strconv.Atoi: parsing \"5\\n\": invalid syntax"},
      {"+-5", 0, "strconv.Atoi: parsing \"+-5\": invalid syntax"},
      {"0x10", 0, "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {"9223372036854775808", 0, "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
  };
  for (const Row& row : rows) {
    auto v = ParseRingNumber(row.text);
    if (row.error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result.
      ASSERT_TRUE(v) << row.text << ": " << v.error().text();
      EXPECT_EQ(*v, row.value) << row.text;
    } else {
      ASSERT_FALSE(v) << row.text;
      EXPECT_EQ(v.error().text(), row.error);
    }
  }
}

TEST(Ring, NextState) {
  struct Row {
    std::int64_t size, count, head;
    RingStep want;
  };
  // Each row is size, count and head, then the wanted head, count and slot. In {10, 4, 25}, head
  // 25 becomes 5 and the count 5, so the slot is 5 + 4 = 9. In the last row a plain head + count
  // would overflow: the head wraps to 0 and the slot is INT64_MAX - 1, where the oldest alert was.
  const Row rows[] = {
      {30, 0, 0, {0, 1, 0}},      // the first alert
      {30, 4, 0, {0, 5, 4}},      // appended after the newest
      {30, 30, 5, {6, 30, 5}},    // full: the oldest is overwritten, the head moves on
      {30, 30, 29, {0, 30, 29}},  // the head wraps
      {3, 3, 1, {2, 3, 1}},
      {120, 105, 0, {0, 106, 105}},
      {10, 30, 5, {6, 10, 5}},    // the size was lowered: count clamped, full ring
      {10, 4, 25, {5, 5, 9}},     // a head beyond the lowered size, taken into the ring
      {10, -3, -1, {9, 1, 9}},    // negative values stay inside the ring
      {1, 1, 0, {0, 1, 0}},
      {INT64_MAX, INT64_MAX, INT64_MAX - 1, {0, INT64_MAX, INT64_MAX - 1}},
  };
  for (const Row& row : rows) {
    RingStep s = NextRingState(row.size, row.count, row.head);
    EXPECT_EQ(s.head, row.want.head) << row.size << "/" << row.count << "/" << row.head;
    EXPECT_EQ(s.count, row.want.count) << row.size << "/" << row.count << "/" << row.head;
    EXPECT_EQ(s.slot, row.want.slot) << row.size << "/" << row.count << "/" << row.head;
  }
}

TEST(Ring, FiveAlertsInARingOfThree) {
  std::int64_t head = 0, count = 0;
  std::vector<std::int64_t> slots;
  for (int i = 0; i < 5; ++i) {
    // Each step starts from the state the previous one returned. Steps one to three fill slots 0,
    // 1 and 2 with the head at 0; the fourth overwrites slot 0 and moves the head to 1, the fifth
    // overwrites slot 1 and moves it to 2.
    RingStep s = NextRingState(3, count, head);
    head = s.head;
    count = s.count;
    slots.push_back(s.slot);
  }
  EXPECT_EQ(head, 2);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(slots, (std::vector<std::int64_t>{0, 1, 2, 0, 1}));
  EXPECT_EQ(RingSlots(3, count, head), (std::vector<std::int64_t>{2, 0, 1}));  // C, D, E
}

// What a reader gets from the stored values.
TEST(Ring, View) {
  Snapshot events;
  // Each payload names its slot, so the output shows which slots were read and in what order.
  for (int s = 0; s < 30; ++s) events[SlotName(s)] = "a" + std::to_string(s);
  // Slot 5 is left out so that the rows crossing it show a gap as "-" instead of a shortened list.
  events.erase("05");
  struct Row {
    Snapshot ring;
    std::string want;  // hasHead/size/count/head:slots, or the error
  };
  // The row with max 4 covers both corrections: count 9 is cut to 4 and head 6 becomes 2, giving
  // slots 2, 3, 0, 1. A bad max still yields a view, whereas a bad head or count yields only the
  // error text.
  const Row rows[] = {
      {{{"max", "30"}, {"count", "5"}, {"head", "03"}}, "1/30/5/3:a3 a4 - a6 a7"},
      {{{"max", "30"}, {"count", "30"}, {"head", "28"}}, "1/30/30/28:a28 a29 a0 a1 a2 a3 a4 - a6 a7 a8 a9 a10 a11 a12 a13 "
                                                         "a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 a24 a25 a26 a27"},
      {{{"count", "2"}, {"head", "29"}}, "1/30/2/29:a29 a0"},         // no size stored: 30
      {{{"max", "abc"}, {"count", "2"}, {"head", "29"}}, "1/30/2/29:a29 a0 bad abc"},
      {{{"max", "0"}, {"count", "1"}, {"head", "0"}}, "1/30/1/0:a0 bad 0"},
      {{{"max", "4"}, {"count", "9"}, {"head", "6"}}, "1/4/4/2:a2 a3 a0 a1"},  // clamped into the ring
      {{{"max", "30"}, {"count", "-2"}, {"head", "0"}}, "1/30/0/0:"},
      {{{"max", "30"}, {"count", "3"}}, "0/30/0/0:"},                  // no head: no alerts
      {{{"max", "30"}, {"count", "3"}, {"head", ""}}, "1/30/0/0:"},
      {{{"max", "30"}, {"head", "2"}}, "1/30/0/2:"},                   // no count: none stored
      {{{"count", "3"}, {"head", "x"}}, "strconv.Atoi: parsing \"x\": invalid syntax"},
      {{{"count", "three"}, {"head", "1"}}, "strconv.Atoi: parsing \"three\": invalid syntax"},
  };
  for (const Row& row : rows) {
    auto v = ViewRing(row.ring, events);
    std::string got;
    if (!v) {
      got = v.error().text();
    } else {
      // The leading digit is hasHead, which separates a ring without a head key from one whose
      // head is present but empty; both list no alerts.
      got = std::to_string(v->hasHead) + "/" + std::to_string(v->size) + "/" + std::to_string(v->count) + "/" +
            std::to_string(v->head) + ":";
      for (std::size_t i = 0; i < v->alerts.size(); ++i) {
        got += (i ? " " : "") + (v->alerts[i].payload.empty() ? std::string("-") : v->alerts[i].payload);
      }
      if (v->badSize) got += " bad " + *v->badSize;
    }
    EXPECT_EQ(got, row.want);
  }
}

// The kept fuzz inputs replay without a crash (also under the address
// sanitizer through the fuzz target itself).
TEST(Ring, FuzzCorpusReplays) {
  const std::filesystem::path dir =
      std::filesystem::path(ztest::SourceDir()) / "alerttrack/fuzz/corpus/alerttrack_ring_fuzz";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    // Binary mode hands the bytes over unchanged, so a carriage return or other control byte
    // reaches the parser as stored.
    std::ifstream in(f.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A broken ring rule traps inside this call, so a failing input ends the whole test process
    // instead of reporting a failed expectation.
    fuzz::RunRingInput(ss.str());
    ++n;
  }
  // Without this, an empty corpus directory would pass having replayed nothing.
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace alerttrack
