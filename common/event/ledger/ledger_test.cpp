/*
 * Checks the ledger payload from outside: its JSON and text forms, the range of quantities,
 * validation and routing. The tests start from a small valid record and change what they need, so
 * an expected error can be put down to that one change. Expected texts are compared in full, which
 * also pins the order of members.
 */
#include "common/event/ledger/ledger.h"

#include <gtest/gtest.h>

#include "common/event/event_testenv.h"

namespace event::ledger {
namespace {

using event::testing::kStamp;

// Items stays unset here, which differs from an empty list: it is written as null.
Payload Valid() {
  Payload p;
  p.Version = 1;
  p.StartTime = kStamp;
  p.EndTime = kStamp;
  p.Customer.SiteID = "site7";
  return p;
}

TEST(LedgerPayload, JSONRoundTripAndText) {
  Payload p = Valid();
  p.Items.emplace();
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. Reading or writing the quantity
  // through a double would change the last digit and fail the comparison.
  p.Items->push_back(Item{"u", "n", "r1", "vm", "s", "hours", "start", "t", 9007199254740993});
  std::string text = *p.MarshalJSON();
  EXPECT_EQ(text,
            R"({"version":1,"startTime":"2018-03-02T15:10:57.123456-05:00","endTime":"2018-03-02T15:10:57.123456-05:00",)"
            R"("customer":{"siteId":"site7"},"items":[{"user":"u","name":"n","resourceId":"r1","resourceType":"vm",)"
            R"("source":"s","unit":"hours","event":"start","type":"t","quantity":9007199254740993}]})");
  Payload back;
  ASSERT_TRUE(back.UnmarshalJSON(text));
  EXPECT_EQ(*back.MarshalJSON(), text);
  EXPECT_EQ(back.String(),
            "&{Version:1 StartTime:2018-03-02T15:10:57.123456-05:00 EndTime:2018-03-02T15:10:57.123456-05:00 "
            "Customer:{SiteID:site7} Properties:map[] Items:[{User:u Name:n ResourceID:r1 ResourceType:vm "
            "Source:s Unit:hours Event:start Type:t Quantity:9007199254740993}]}");
  Payload none = Valid();
  // The last 13 characters are exactly `"items":null}`: 7 for the quoted name, 1 for the colon, 4
  // for null and 1 for the brace.
  EXPECT_EQ(none.MarshalJSON()->substr(none.MarshalJSON()->size() - 13), R"("items":null})");
}

// A fraction is refused rather than rounded, and 12345678901234567890 is above the int64 maximum
// of 9223372036854775807, so it is refused rather than wrapped.
TEST(LedgerPayload, QuantityMustFit) {
  Payload p;
  EXPECT_EQ(p.UnmarshalJSON(R"({"items":[{"quantity":1.5}]})").error().text(),
            R"(json: cannot unmarshal number 1.5 into field "quantity" of type int64)");
  EXPECT_FALSE(p.UnmarshalJSON(R"({"items":[{"quantity":12345678901234567890}]})"));
}

// An empty `want` means success. The end time with three fractional digits fails because six are
// wanted, and "a." fails as a key ending in a dot.
TEST(LedgerPayload, ValidateAndRoute) {
  struct Case {
    void (*edit)(Payload&);
    std::string want;
  } cases[] = {
      {[](Payload&) {}, ""},
      {[](Payload& p) { p.Customer.SiteID = ""; }, ""},
      {[](Payload& p) { p.Version = 2; }, "unsupported version: 2"},
      {[](Payload& p) { p.StartTime = "x"; }, "invalid timestamp: x (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)"},
      {[](Payload& p) { p.EndTime = "2018-03-02T15:10:57.123-05:00"; },
       "invalid timestamp: 2018-03-02T15:10:57.123-05:00 (wanted YYYY-MM-DDThh:mm:ss.ffffff+hh:mm)"},
      {[](Payload& p) { p.Properties = {{"a.", ""}}; }, "invalid property key: a."},
  };
  // Each case edits a fresh record, so no change carries over to the next.
  for (const auto& c : cases) {
    Payload p = Valid();
    c.edit(p);
    EXPECT_EQ(p.Validate().error().text(), c.want);
  }
  EXPECT_EQ(Valid().RoutingKey(), "site7");
  EXPECT_EQ(Valid().MediaType(), "application/vnd.zol.event.ledger;version=1");
}

}  // namespace
}  // namespace event::ledger
