/*
 * Checks formatting and parsing of durations against tables of inputs with the expected text,
 * value or exact error message, then feeds the output of one into the other. The tables lean on
 * the places where the code changes course: unit borders, dropped zeros, surplus fraction digits
 * and both ends of the 64-bit range.
 */
#include "common/core/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The ends of the range in nanoseconds, some 292 years either way. The negative end lies one
// further from zero, so each has its own rows.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// 3661000000001 is 1h1m1s and one nanosecond, and shows that zeros inside the fraction stay while
// trailing ones go. The kMin row fails if the magnitude is ever formed by negating a signed value.
TEST(DurationTest, Format) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\u00b5s"},
      {microseconds(300), "300\u00b5s"},
      {microseconds(2200), "2.2ms"},
      {milliseconds(300), "300ms"},
      {seconds(1), "1s"},
      {seconds(30), "30s"},
      {minutes(2), "2m0s"},
      {milliseconds(90500), "1m30.5s"},
      {hours(1), "1h0m0s"},
      {nanoseconds(3661000000001), "1h1m1.000000001s"},
      {hours(100) + seconds(5), "100h0m5s"},
      {microseconds(-1500), "-1.5ms"},
      {seconds(-90), "-1m30s"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  // The count is added to the message because the compared strings alone don't say which row
  // failed.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count() << "ns";
}

// Units may come in any order ("10.5s4m"), and one side of the dot may be empty. In the row with
// thirty fraction digits, 19 are kept: frac is 10^10 and scale 10^19, so 10^10 * 10^9 / 10^19
// gives the one nanosecond.
TEST(DurationTest, ParseAccepts) {
  const struct {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"1.5h", minutes(90)},
      {"0.5h", minutes(30)},
      {"1h30m", minutes(90)},
      {"90s", seconds(90)},
      {"1.004s", milliseconds(1004)},
      {".5s", milliseconds(500)},
      {"1.s", seconds(1)},
      {"100ns", nanoseconds(100)},
      {"100us", microseconds(100)},
      {"100\u00b5s", microseconds(100)},
      {"100\u03bcs", microseconds(100)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns", hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"0.123456789123s", nanoseconds(123456789)},
      {"0.000000001000000000000000000001s", nanoseconds(1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036.854775807s", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"2562047h47m16.854775807s", nanoseconds(kMax)},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    // Stops the test at a refused input, since the next line reads the value, which is there only
    // on success.
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(DurationTest, ParseRefuses) {
  const struct {
    const char* in;
    const char* error;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"3", "time: missing unit in duration \"3\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".", "time: invalid duration \".\""},
      {"-.", "time: invalid duration \"-.\""},
      {".s", "time: invalid duration \".s\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1.0.0s", "time: missing unit in duration \"1.0.0s\""},
      {"1\u00b5", "time: unknown unit \"\\xc2\\xb5\" in duration \"1\\xc2\\xb5\""},
      {"\x85\x85", "time: invalid duration \"\\x85\\x85\""},
      {"3000000h", "time: invalid duration \"3000000h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"9223372036.854775808s", "time: invalid duration \"9223372036.854775808s\""},
      {"-9223372036854775809ns", "time: invalid duration \"-9223372036854775809ns\""},
      {"99999999999999999999ns", "time: invalid duration \"99999999999999999999ns\""},
      {"5000000h1s", "time: invalid duration \"5000000h1s\""},
  };
  for (const auto& c : cases) {
    Result<Duration> got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    // The whole message is compared, so a change of wording or quoting in the parser has to be
    // matched here.
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(DurationTest, RoundTrip) {
  for (std::int64_t n : {std::int64_t{1}, std::int64_t{999}, std::int64_t{1001}, std::int64_t{59999999999},
                         std::int64_t{3600000000001}, kMax, kMin, kMin + 1}) {
    Result<Duration> back = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(back) << n;
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace core
