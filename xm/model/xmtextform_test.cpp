/*
 * Checks the number, status, time, hexadecimal and scanning helpers against fixed results, except
 * where the clock is involved and a range is used.
 */
#include "xm/model/xmtextform.h"

#include <climits>

#include <gtest/gtest.h>

namespace xm {
namespace {

// 999 and 1000 lie on either side of the first comma, -999 must not become "-,999", and INT64_MIN
// has no positive counterpart in 64 signed bits.
TEST(Utilities, CommaFormat) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"},         {999, "999"},           {1000, "1,000"},
      {-1234, "-1,234"}, {1234567, "1,234,567"}, {-999, "-999"},
      {INT64_MIN, "-9,223,372,036,854,775,808"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(commaFormat(n), want) << n;
}

// A text without a number is an error, but "0" alone passes without the usual words before it.
TEST(Utilities, ErrorsFromStatus) {
  const std::pair<const char*, int> cases[] = {
      {"exit status 0", 0}, {"exit status 2", 1}, {"signal: killed", 1}, {"", 1}, {"0", 0}, {"exit status", 1},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(errorsFromStatus(text), want) << text;
}

TEST(Utilities, DurationUntil) {
  EXPECT_EQ(durationUntilString(core::Time()), "N.A.");
  EXPECT_EQ(durationUntilString(core::Time::Now().Add(-std::chrono::seconds(1))), "past");
  // Time passes between building the target and reading the clock again, so the result is parsed
  // and checked to lie between 59 minutes and one hour.
  auto left = core::ParseDuration(durationUntilString(core::Time::Now().Add(std::chrono::hours(1))));
  ASSERT_TRUE(left);
  EXPECT_LT(*left, std::chrono::hours(1));
  EXPECT_GT(*left, std::chrono::minutes(59));
}

TEST(Utilities, HexToByte) {
  EXPECT_EQ(*hexToByte("5f"), 95);
  EXPECT_EQ(*hexToByte("A0"), 160);
  for (int d = 0; d < 16; ++d) {
    const char* digits = "0123456789abcdef";
    EXPECT_EQ(*hexToByte(std::string("0") + digits[d]), d);
  }
  EXPECT_EQ(hexToByte("123").error().text(), "Input hex string '123' length not 2");
  EXPECT_EQ(hexToByte("g1").error().text(), "Hex translation value outside range 0-F");
}

// Runs of separators, also at the ends, give no empty fields. With an empty separator set the
// result is empty, not the whole text.
TEST(Utilities, PosAndScanAll) {
  EXPECT_EQ(pos(':', "Name:\tbash"), 4);
  EXPECT_EQ(pos('x', "abc"), -1);
  EXPECT_EQ(scanAll("Name:\tbash", ": \t"), (std::vector<std::string>{"Name", "bash"}));
  EXPECT_EQ(scanAll("::a::b:", ":"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(scanAll("", ":").empty());
  EXPECT_TRUE(scanAll("abc", "").empty());
}

}  // namespace
}  // namespace xm
