/*
 * Checks calendar arithmetic and the script procs for dates and times, first by direct calls with
 * plain integers, then by short scripts whose results come back as text. Most checks are tables
 * that pair an input with its exact answer, and the loops over them print the input when a row
 * fails. The C library's local zone belongs to the whole process, so a test whose answers depend
 * on it holds a LocalZone while its scripts run. Several instants recur in both directions, so
 * that date and time are held to the same calendar.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "oa/lib/oalib_testenv.h"
#include "oa/lib/oalibos.h"
#include "testing/test_support.h"

namespace oa {
namespace {

using libtest::RunScript;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The process's local zone for one test; the zone in force before comes
// back afterwards.
class LocalZone {
 public:
  // The C library keeps the zone it last read, so TZ has to be set before tzset is called.
  explicit LocalZone(const std::string& tz) {
    env_.emplace();
    env_->Set("TZ", tz);
    ::tzset();
  }
  // The guard ends first, so that tzset reads the restored TZ; in the other order the test's zone
  // would stay in force for later tests.
  ~LocalZone() {
    env_.reset();
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  // Optional so that the destructor can end the guard before its tzset; a plain member would live
  // until after the destructor's body.
  std::optional<ztest::EnvGuard> env_;
};

// Fields are not padded and the weekday counts from Sunday as 0, so the epoch, a Thursday, reads
// "1970-1-1 0:0:0 w4".
std::string text(const CivilTime& c) {
  return std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day) + " " +
         std::to_string(c.hour) + ":" + std::to_string(c.min) + ":" + std::to_string(c.sec) + " w" +
         std::to_string(c.weekday);
}

// Five hours behind UTC in winter and four in summer. The clock changes at 02:00 on the second
// Sunday of March and the first of November, in 2018 the 11th and the 4th.
constexpr const char* kEastern = "EST5EDT,M3.2.0,M11.1.0";  // a POSIX rule: no zone database needed

TEST(CivilCalendar, FieldsCarryAndYearsAre64Bit) {
  struct Row {
    std::int64_t year, month, day, hour, min, sec;
    // A double, because the extreme years lie near 2.9e26 seconds, far outside 64 bits.
    double want;
  };
  // Each field may lie outside its usual range and carries into the larger ones: in {2001, 0, 0,
  // -1} month 0 is December 2000, day 0 of that is 30 November, and hour -1 is 23:00 on the 29th.
  // The answers for kMax and kMin differ in their last digits because seconds count from 1970,
  // which puts kMin about 3940 years farther away.
  const Row rows[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 2, 30, 12, 0, 0, 951912000},         // 1 March 2000, noon
      {2000, 13, 1, 0, 0, 0, 978307200},          // 1 January 2001
      {2001, 0, 0, -1, 0, 0, 975538800},          // 29 November 2000, 23:00
      {1970, 1, 1, 0, 0, -1, -1},
      {-1, -1, -1, 12, 0, 0, -62204155200},       // 30 October of year -2, noon
      {292277026596, 12, 4, 15, 30, 7, 9.223372036854776e+18},
      {-292277022657, 1, 27, 8, 29, 52, -9.223372036854776e+18},
      {kMax, 1, 1, 0, 0, 0, 2.9106150864516832e+26},
      {kMin, 1, 1, 0, 0, 0, -2.9106150864516846e+26},
      {2000, kMax, 1, 0, 0, 0, 2.42551257204307e+25},
      {1970, kMin, 1, 0, 0, 0, -2.42551257204307e+25},
      {1970, 1, kMax, 0, 0, 0, 7.968993439842526e+23},
      {1970, 1, 1, 0, 0, kMax, 9.223372036854776e+18},
  };
  for (const Row& r : rows) {
    const double got = unixFromCivil(r.year, r.month, r.day, r.hour, r.min, r.sec, core::Zone::UTC());
    EXPECT_DOUBLE_EQ(got, r.want) << r.year << "-" << r.month << "-" << r.day << " " << r.hour << ":" << r.min;
  }

  struct Back {
    std::int64_t unixSec;
    // Seconds east of UTC: -18000 turns midnight into 19:00 of the day before.
    int offset;
    const char* want;
  };
  // There is a year 0: the last second before year 1 falls on its 31 December. The kMin and kMax
  // rows are the same dates as in the table above, read the other way.
  const Back backs[] = {
      {0, 0, "1970-1-1 0:0:0 w4"},
      {-1, 0, "1969-12-31 23:59:59 w3"},
      {951912000, 0, "2000-3-1 12:0:0 w3"},
      {0, -18000, "1969-12-31 19:0:0 w3"},
      {-62135596801, 0, "0-12-31 23:59:59 w0"},
      {kMin, 0, "-292277022657-1-27 8:29:52 w0"},
      {kMax, 0, "292277026596-12-4 15:30:7 w0"},
      {kMax, 50400, "292277026596-12-5 5:30:7 w1"},  // past the 64-bit range of seconds, still a date
  };
  for (const Back& b : backs) EXPECT_EQ(text(civilFromUnix(b.unixSec, b.offset)), b.want) << b.unixSec;
}

TEST(DateProc, FormatsInUTC) {
  LocalZone zone("UTC");
  LStateHandle L = NewState();
  // A leading '!' asks for UTC, and a second one is dropped too. An unknown directive such as %Q
  // and a lone '%' at the end are copied as they stand. The largest double below 2^63 is 1023
  // seconds short of the 64-bit maximum at 15:30:07, hence 15:13:04.
  const std::pair<const char*, const char*> cases[] = {
      {"date('%Y-%m-%d %H:%M:%S', 0)", "\"1970-01-01 00:00:00\""},
      {"date('%c', 0)", "\"01 Jan 70 00:00 UTC\""},
      {"date('%z %Z', 0)", "\"+0000 UTC\""},
      {"date('!%a %A %b %B', 0)", "\"Thu Thursday Jan January\""},
      {"date('!%x', 0)", "\"01/01/70\""},
      {"date('!%I %p %P', 46800)", "\"01 PM pm\""},
      {"date('!%F %X %w', 1520751600)", "\"2018-03-11 07:00:00 0\""},
      {"date('!!%H', 46800)", "\"13\""},
      {"date('%%', 0), date('%Q', 0), date('abc%', 0), date('', 0)", "\"%\", \"%Q\", \"abc%\", \"\""},
      {"date('%Y', -62135596801)", "\"0000\""},
      {"date('!%Y-%m-%d %H:%M:%S %a', -9223372036854775807 - 1)", "\"-292277022657-01-27 08:29:52 Sun\""},
      {"date('!%Y-%m-%d %H:%M:%S', 9223372036854774784)", "\"292277026596-12-04 15:13:04\""},  // 2^63 - 1024
      {"date('%Y', 0/0)", "\"-292277022657\""},  // not a number reads as the lowest second
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(RunScript(*L, std::string("return ") + expr), want) << expr;

  // Unlike day and month, yearday counts from 0, as weekday does.
  EXPECT_EQ(RunScript(*L,
                      "dcl t = date('!*t', 0) "
                      "return t.year, t.month, t.day, t.hour, t.min, t.sec, t.weekday, t.yearday, t.isdst"),
            "1970, 1, 1, 0, 0, 0, 4, 0, false");
  // Text after "*t" is ignored, and 86399 is the last second of the first day.
  EXPECT_EQ(RunScript(*L, "dcl t = date('*tXYZ', 86399) return t.year, t.day, t.hour, t.min, t.sec"),
            "1970, 1, 23, 59, 59");
  EXPECT_EQ(RunScript(*L, "dcl t = date('*t', -9223372036854775807 - 1) return t.year == -292277022657, t.weekday"),
            "true, 0");
  // Without a time, now: the c form by default.
  EXPECT_EQ(RunScript(*L, "return #date(), type(date('*t').year), date('!%Y') == date('%Y')"), "19, \"num\", true");
}

TEST(DateProc, FormatsInADaylightSavingZone) {
  LocalZone zone(kEastern);
  LStateHandle L = NewState();
  // On 4 November 1541307600 and 1541311200 are an hour apart, yet both read 01:00, first in EDT
  // and then in EST; only the zone name or offset tells them apart.
  const std::pair<const char*, const char*> cases[] = {
      {"date('%c', 1531656000)", "\"15 Jul 18 08:00 EDT\""},
      {"date('%c', 1516017600)", "\"15 Jan 18 07:00 EST\""},
      {"date('%F %X %z %Z', 1520751599)", "\"2018-03-11 01:59:59 -0500 EST\""},  // the last second before the change
      {"date('%F %X %z %Z', 1520751600)", "\"2018-03-11 03:00:00 -0400 EDT\""},
      {"date('%F %X %Z', 1541311200)", "\"2018-11-04 01:00:00 EST\""},  // the repeated hour, second time
      {"date('%I %p', 1531656000)", "\"08 AM\""},
      {"date('!%H %Z', 1531656000)", "\"12 UTC\""},
      {"date('*t', 1531656000).hour, date('!*t', 1531656000).hour", "8, 12"},
      {"date('*t', 1541311200).hour, date('*t', 1541307600).hour", "1, 1"},
  };
  for (const auto& [expr, want] : cases) EXPECT_EQ(RunScript(*L, std::string("return ") + expr), want) << expr;
}

TEST(TimeProc, DateListsInUTCAndADaylightSavingZone) {
  // The same list read as a wall clock in each zone: the eastern answer is larger by 14400 in
  // summer and by 18000 in winter.
  struct Row {
    const char* list;
    const char* utc;
    const char* eastern;
  };
  // Hour 27 of 10 March carries on the calendar to 03:00 on the 11th; adding 27 elapsed hours to
  // midnight would give 04:00 there. A missing year, month or day counts as -1 and a missing hour
  // as 12, so "{}" equals the {-1, -1, -1, 12} row of the calendar test. The last row shows
  // fractions cut off and isdst without effect.
  const Row rows[] = {
      {"{year=2018, month=7, day=15, hour=8}", "1531641600", "1531656000"},
      {"{year=2018, month=1, day=15, hour=7}", "1515999600", "1516017600"},
      {"{year=2018, month=3, day=11, hour=1, min=59, sec=59}", "1520733599", "1520751599"},
      {"{year=2018, month=3, day=11, hour=3}", "1520737200", "1520751600"},
      {"{year=2018, month=3, day=10, hour=27}", "1520737200", "1520751600"},  // carried across the change
      {"{year=2018, month=11, day=4}", "1541332800", "1541350800"},           // noon by default
      {"{year=2000, month=2, day=30}", "951912000", "951930000"},
      {"{year=2000, month=13, day=1, hour=0}", "978307200", "978325200"},
      {"{year=2000, month=1, day=1, hour=0, min=0, sec=60}", "946684860", "946702860"},
      {"{}", "-62204155200", "-62204137200"},  // 30 October of year -2; the C library keeps no summer time that early
      {"{year='2000', month=1, day=1}", "-62198712000", "-62198694000"},  // a str year counts as missing
      // Year -1 has 365 days: its first midnight is 731 days before that of year 1 (-62135596800).
      {"{year='2000', month=1, day=1, hour=0}", "-62198755200", "-62198737200"},
      {"{year=0, month=3, day=0, hour=0}", "-62162121600", "-62162103600"},  // 29 February: year 0 is a leap year
      {"{year=1970.9, month=1.9, day=1.9, hour=0.9, isdst=true}", "0", "18000"},
  };
  // Made before either zone is set and used under both, so the rows also check that time follows a
  // zone change within one state.
  LStateHandle L = NewState();
  {
    LocalZone zone("UTC");
    for (const Row& r : rows) EXPECT_EQ(RunScript(*L, std::string("return time(") + r.list + ")"), r.utc) << r.list;
  }
  {
    LocalZone zone(kEastern);
    for (const Row& r : rows) EXPECT_EQ(RunScript(*L, std::string("return time(") + r.list + ")"), r.eastern) << r.list;
    // date and time agree on local wall clocks.
    EXPECT_EQ(RunScript(*L, "dcl t = date('*t', 1531656000) return time(t)"), "1531656000");
  }
  // Years this large give seconds beyond 64 bits, so the result must stay a double and not wrap.
  EXPECT_EQ(RunScript(*L, "return time({year=9e18}) > 2.8e26, time({year=-9e18}) < -2.8e26"), "true, true");
  EXPECT_EQ(RunScript(*L, "dcl n = time() return n == floor(n), n > 1.7e9"), "true, true");
}

TEST(TimeProcs, ClockDifftimeAndArgumentErrors) {
  LStateHandle L = NewState();
  // Each time loses its fraction before the subtraction: -0.5 and 0.5 both become 0, while cutting
  // the difference would give -1.
  EXPECT_EQ(RunScript(*L, "return difftime(10.9, 3.2), difftime(3, 10), difftime(-0.5, 0.5)"), "7, -7, 0");
  // 1.8e19 does not fit a signed 64-bit integer, so the subtraction has to be done in doubles.
  EXPECT_EQ(RunScript(*L, "return difftime(9e18, -9e18) == 1.8e19"), "true");
  // The clock has to advance during a sleep, which processor time would hardly do. The bound of 5
  // leaves room for a busy machine.
  EXPECT_EQ(RunScript(*L, "dcl a = clock() sleep(0.05) dcl b = clock() return a >= 0, b - a >= 0.05, b - a < 5"),
            "true, true, true");
  // An explicit nil is refused even where leaving the argument out is allowed, as in date(), and
  // the str '5' is not converted to a num.
  const std::pair<const char*, const char*> errors[] = {
      {"date(nil)", "error: t.oa:1: invalid argument #1 to date (str expected, got nil)"},
      {"date(5)", "error: t.oa:1: invalid argument #1 to date (str expected, got num)"},
      {"date('%c', nil)", "error: t.oa:1: invalid argument #2 to date (num expected, got nil)"},
      {"date('%c', '5')", "error: t.oa:1: invalid argument #2 to date (num expected, got str)"},
      {"time('x')", "error: t.oa:1: invalid argument #1 to time (list expected, got str)"},
      {"time(nil)", "error: t.oa:1: invalid argument #1 to time (list expected, got nil)"},
      {"difftime(1)", "error: t.oa:1: invalid argument #2 to difftime (num expected, got nil)"},
  };
  for (const auto& [expr, want] : errors) EXPECT_EQ(RunScript(*L, std::string("return ") + expr), want) << expr;
}

}  // namespace
}  // namespace oa
