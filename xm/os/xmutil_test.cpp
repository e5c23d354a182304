#include "xm/os/xmutil.h"

#include <time.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "testing/test_support.h"

namespace xm {
namespace {

using namespace std::chrono_literals;
using core::Time;
using core::Zone;

Time utc(int y, int mo, int d, int h, int mi, int s, int ns = 0) {
  return Time::FromDate(y, mo, d, h, mi, s, ns, Zone::UTC());
}

TEST(Timing, AlignedSleepsEndOnTheEpochGrid) {
  struct Row {
    Time now;
    core::Duration period, sleep;
  } rows[] = {
      {utc(2026, 5, 4, 10, 7, 0), 15min, 8min},
      {utc(2026, 5, 4, 10, 15, 0), 15min, 15min},  // on a boundary: a whole period
      {utc(2026, 5, 4, 23, 59, 59, 500000000), 24h, 500ms},  // across midnight
      {utc(2026, 5, 4, 23, 50, 0), 1h, 10min},
      {utc(2016, 1, 1, 0, 0, 0), 2min, 2min},
      {utc(2015, 12, 31, 23, 59, 0), 15min, 1min},  // before the epoch
      {utc(2026, 5, 4, 10, 7, 0), 0s, 0s},
      {utc(2026, 5, 4, 10, 7, 0), -5s, 0s},
      // 7 s does not divide a day: the grid runs on from the epoch, not from midnight.
      {utc(2016, 1, 2, 0, 0, 0), 7s, 1s},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(alignedSleep(r.now, r.period), r.sleep)
        << r.now.Format(core::kRFC3339Nano) << " " << core::FormatDuration(r.period);
  }
}

class LocalZone : public ::testing::Test {
 protected:
  // A zone with a daylight-saving change, given by rule (no zone database).
  void SetUp() override {
    env_ = std::make_unique<ztest::EnvGuard>();
    env_->Set("TZ", "EST5EDT,M3.2.0,M11.1.0");
    ::tzset();
  }
  void TearDown() override {
    env_.reset();
    ::tzset();
  }
  static Time local(int y, int mo, int d, int h, int mi) { return Time::FromDate(y, mo, d, h, mi, 0, 0, Zone::Local()); }
  static Time timeOfDay(int h, int mi, const Zone& z = Zone::Local()) { return Time::FromDate(0, 1, 1, h, mi, 0, 0, z); }
  std::unique_ptr<ztest::EnvGuard> env_;
};

TEST_F(LocalZone, TimeOfDayWaitsInItsOwnZone) {
  using K = UntilTarget::Kind;
  const Zone plus2 = Zone::Fixed("", 2 * 3600);
  struct Row {
    Time at, now;
    K kind;
    core::Duration sleep;
  } rows[] = {
      {timeOfDay(2, 30), local(2026, 6, 1, 1, 0), K::kToday, 90min},
      {timeOfDay(2, 30), local(2026, 6, 1, 3, 0), K::kTomorrow, 23h + 30min},
      {timeOfDay(1, 0), local(2026, 6, 1, 23, 0), K::kTomorrow, 2h},  // across midnight
      {timeOfDay(2, 30), local(2026, 6, 1, 2, 30), K::kTomorrow, 24h},  // now is not before it
      // The night the clocks go forward loses an hour; the night they go back gains one.
      {timeOfDay(4, 0), local(2026, 3, 8, 0, 0), K::kToday, 3h},
      {timeOfDay(4, 0), local(2026, 3, 7, 12, 0), K::kTomorrow, 15h},
      {timeOfDay(4, 0), local(2026, 11, 1, 0, 0), K::kToday, 5h},
      // A time of day in a fixed zone counts in that zone, not the local one.
      {timeOfDay(12, 0, plus2), utc(2026, 6, 1, 9, 0, 0), K::kToday, 1h},
      {timeOfDay(12, 0, plus2), utc(2026, 6, 1, 23, 0, 0), K::kToday, 11h},  // already June 2 there,
      {utc(2026, 6, 1, 12, 0, 0), utc(2026, 6, 1, 11, 0, 0), K::kDateTime, 1h},
      {utc(2026, 6, 1, 12, 0, 0), utc(2026, 6, 1, 13, 0, 0), K::kPassed, 0s},
  };
  for (const auto& r : rows) {
    UntilTarget w = untilTarget(r.at, r.now);
    std::string where = r.at.Format(core::kRFC3339Nano) + " at " + r.now.Format(core::kRFC3339Nano);
    EXPECT_EQ(w.kind, r.kind) << where;
    EXPECT_EQ(w.sleep, r.sleep) << where << ": " << core::FormatDuration(w.sleep);
    if (r.kind != K::kPassed) {
      EXPECT_TRUE(waitTime(r.at, r.now).Equal(r.now.Add(r.sleep))) << where;
    }
  }
  // A full date-time is its own next start, passed or not.
  Time past = utc(2020, 1, 1, 0, 0, 0);
  EXPECT_TRUE(waitTime(past, utc(2026, 1, 1, 0, 0, 0)).Equal(past));
}

TEST(Timing, FuzzStaysBelowItsBound) {
  struct Row {
    double pct, r;
    core::Duration fuzz;
  } rows[] = {
      {20, 0, 0s},
      {20, 0.5, 500ms},
      {0, 0.9, 0s},
      {100, 0.25, 1250ms},
      {100, 1 - 0x1.0p-53, 4999999999ns},  // never the whole -minexecfreq
  };
  for (const auto& r : rows) EXPECT_EQ(fuzzFor(5s, r.pct, r.r), r.fuzz) << r.pct << " " << r.r;
  seedFuzz(42);
  for (int i = 0; i < 10000; ++i) {
    double f = fuzzFraction();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }
}

}  // namespace
}  // namespace xm
