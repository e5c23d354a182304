/*
 * Checks formatting, parsing and calendar arithmetic of core::Time, mostly by comparing rendered
 * text and Unix seconds with fixed expected values. Two fixed instants, one in winter and one in
 * summer, anchor the zone tests, so both the standard and the daylight offset of a zone are
 * covered. The local zone is process-wide state taken from TZ, so tests that depend on it hold a
 * scoped guard that must exist before a local Time is built or parsed. The other tests convert to
 * UTC or pass a zone explicitly, which keeps their expected values independent of the host.
 */
#include "common/core/timefmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace core {
namespace {

// Switches the process's local zone for one test and restores it.
class LocalZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer getenv
  // returned. tzset then makes the C library pick up the new TZ.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ is removed again rather than set to an empty string, since the C library treats
  // the two differently. This also runs when a failed ASSERT leaves the test early.
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  // A copy would restore TZ a second time, possibly in the middle of another guard's scope.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  // Empty when TZ was not set at all, as opposed to set to an empty string.
  std::optional<std::string> old_;
};

// Prefer the zone database; fall back to the equivalent POSIX rules.
const char* NewYork() { return ::access("/usr/share/zoneinfo/America/New_York", R_OK) == 0 ? "America/New_York" : "EST5EDT,M3.2.0,M11.1.0"; }
// POSIX offsets count westwards, so CET-1 means one hour east of UTC. M3.5.0 is the last Sunday of
// March, and /3 moves the October change to 03:00 local time.
const char* Berlin() { return ::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0 ? "Europe/Berlin" : "CET-1CEST,M3.5.0,M10.5.0/3"; }

constexpr std::int64_t kWinter = 1520003457;  // 2018-03-02T15:10:57Z, a Friday
constexpr std::int64_t kSummer = 1530460800;  // 2018-07-01T16:00:00Z

// The last case pins how elements are told apart: "_2006" is a literal underscore and a year, not
// "_2" followed by "006", and "Janx" is copied because a lower-case letter follows "Jan".
TEST(TimeTest, FormatLayouts) {
  const Time t = Time::FromUnix(kWinter, 123456789).UTC();
  const struct {
    std::string_view layout;
    const char* want;
  } cases[] = {
      {kRFC3339, "2018-03-02T15:10:57Z"},
      {kRFC3339Nano, "2018-03-02T15:10:57.123456789Z"},
      {kEventLayout, "2018-03-02T15:10:57.123456+00:00"},
      {"Mon Jan _2 15:04:05 MST 2006", "Fri Mar  2 15:10:57 UTC 2018"},
      {"Monday, January 2 06 3:04:05PM pm", "Friday, March 2 18 3:10:57PM pm"},
      {"1/2 03.000 ,999 .99", "3/2 03.123 ,123 .12"},
      {"-07 -0700 Z07 Z0700 -07:00:00", "+00 +0000 Z Z +00:00:00"},
      {"_2006 Janx", "_2018 Janx"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;

  // Fractions are truncated, never rounded; ".999" drops a zero fraction.
  EXPECT_EQ(Time::FromUnix(kWinter, 999999999).UTC().Format(kEventLayout), "2018-03-02T15:10:57.999999+00:00");
  EXPECT_EQ(Time::FromUnix(kWinter, 0).UTC().Format(kRFC3339Nano), "2018-03-02T15:10:57Z");
  // A layout of zeros keeps its digits even for a zero fraction, unlike the nines above.
  EXPECT_EQ(Time::FromUnix(kWinter, 0).UTC().Format("15:04:05.000000"), "15:10:57.000000");
  // Year 0 (times of day) and the zero value.
  EXPECT_EQ(Time::FromDate(0, 1, 1, 7, 5, 0, 0, Zone::UTC()).Format("2006-01-02T15:04Z07:00"), "0000-01-01T07:05Z");
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().Format(kRFC3339), "0001-01-01T00:00:00Z");
}

TEST(TimeTest, LocalZonesWithDaylightSaving) {
  const struct {
    const char* tz;
    std::int64_t unix;
    const char* event;
    const char* abbrev;
  } cases[] = {
      {NewYork(), kWinter, "2018-03-02T10:10:57.123456-05:00", "EST"},
      {NewYork(), kSummer, "2018-07-01T12:00:00.123456-04:00", "EDT"},
      {Berlin(), kWinter, "2018-03-02T16:10:57.123456+01:00", "CET"},
      {Berlin(), kSummer, "2018-07-01T18:00:00.123456+02:00", "CEST"},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that TZ is restored before the next case, and ahead of the Time,
    // which stores its offset and abbreviation.
    LocalZone zone(c.tz);
    const Time t = Time::FromUnix(c.unix, 123456789);
    EXPECT_TRUE(t.zone().is_local());
    EXPECT_EQ(FormatEventTime(t), c.event) << c.tz;
    EXPECT_EQ(t.Format("MST"), c.abbrev);
    // Reading back the written stamp gives the same instant in the local zone.
    Result<Time> back = ParseTime(kEventLayout, c.event);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Unix(), c.unix);
    // The event layout writes six digits, so 123456789 comes back as 123456000.
    EXPECT_EQ(back->Nanosecond(), 123456000);
    EXPECT_TRUE(back->zone().is_local()) << c.event;
    // A text without a zone is local time.
    Result<Time> wall = ParseTime("2006-01-02T15:04:05.999999999", std::string(c.event).substr(0, 26));
    ASSERT_TRUE(wall) << wall.error().text();
    // The first 26 characters end after the sixth fraction digit, which cuts off the offset. The
    // New York winter text 10:10:57 must then resolve through -05:00 to 15:10:57 UTC.
    EXPECT_EQ(wall->Unix(), c.unix);
  }
}

TEST(TimeTest, ParseZones) {
  LocalZone zone(NewYork());
  Result<Time> utc = ParseTime(kRFC3339, "2018-03-02T15:10:57Z");
  ASSERT_TRUE(utc);
  // "Z" wins over the default zone, which is New York here.
  EXPECT_TRUE(utc->zone().is_utc());
  EXPECT_EQ(utc->Unix(), kWinter);

  // An offset the local zone does not have at that instant gives a fixed zone.
  Result<Time> fixed = ParseTime(kRFC3339, "2018-03-02T17:10:57+02:00");
  ASSERT_TRUE(fixed);
  EXPECT_FALSE(fixed->zone().is_local());
  EXPECT_EQ(fixed->Offset(), 7200);
  EXPECT_EQ(fixed->Unix(), kWinter);
  EXPECT_EQ(FormatEventTime(*fixed), "2018-03-02T17:10:57.000000+02:00");
  // A zone made from a numeric offset has no abbreviation, so MST falls back to the -0700 form.
  EXPECT_EQ(fixed->Format("MST"), "+0200");

  // -04:00 is New York's offset in summer but not in March.
  Result<Time> summer_offset = ParseTime(kRFC3339, "2018-03-02T11:10:57-04:00");
  ASSERT_TRUE(summer_offset);
  EXPECT_FALSE(summer_offset->zone().is_local());

  // RFC 3339 text with a fraction of any length.
  Result<Time> frac = ParseTime(kRFC3339, "2018-03-02T15:10:57.1234567891Z");
  ASSERT_TRUE(frac);
  // The layout has no fraction, yet ten digits are accepted; the tenth is dropped.
  EXPECT_EQ(frac->Nanosecond(), 123456789);

  Result<Time> named = ParseTimeIn("Jan 2 15:04 MST 2006", "mar 2 10:10 EST 2018", Zone::Local());
  ASSERT_TRUE(named) << named.error().text();
  // Month names match regardless of case, and EST is taken as -05:00. The layout has no seconds,
  // so the result is 15:10:00 UTC, 57 seconds before kWinter.
  EXPECT_EQ(named->Unix(), kWinter - 57);
}

TEST(TimeTest, ParseFieldsAndDefaults) {
  LocalZone zone(Berlin());
  // Fields absent from the layout default to January 1 of year 0, and "15" also reads a one-digit
  // hour.
  Result<Time> tod = ParseTime("15:04:05", "7:05:09.5");
  ASSERT_TRUE(tod) << tod.error().text();
  EXPECT_EQ(tod->Year(), 0);
  EXPECT_EQ(tod->Month(), 1);
  EXPECT_EQ(tod->Day(), 1);
  EXPECT_EQ(tod->Hour(), 7);
  EXPECT_EQ(tod->Minute(), 5);
  EXPECT_EQ(tod->Second(), 9);
  EXPECT_EQ(tod->Nanosecond(), 500000000);
  EXPECT_TRUE(tod->zone().is_local());

  for (const char* text : {"5T7", " 5T7", "05T07"}) {
    Result<Time> t = ParseTime("_2T15", text);
    ASSERT_TRUE(t) << text << ": " << t.error().text();
    EXPECT_EQ(t->Day(), 5);
    EXPECT_EQ(t->Hour(), 7);
  }
  Result<Time> pm = ParseTimeIn("3:04PM 06", "12:30AM 68", Zone::UTC());
  ASSERT_TRUE(pm);
  // 12 AM is hour 0, not 12.
  EXPECT_EQ(pm->Hour(), 0);
  EXPECT_EQ(pm->Year(), 2068);
  // 2000 is a leap year because it is divisible by 400; 1900 is rejected in ParseErrors.
  EXPECT_TRUE(ParseTime("2006-01-02", "2000-02-29"));
}

// A mismatch quotes the unread rest of the text and the layout element that failed, while a range
// error names only the field. "7:5" fails since "04" needs two digits, and the byte 0xff appears
// escaped in the message.
TEST(TimeTest, ParseErrors) {
  const struct {
    std::string_view layout;
    const char* text;
    const char* error;
  } cases[] = {
      {kRFC3339, "2018-03-02", R"(parsing time "2018-03-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {kRFC3339, "2018/03/02T15:10:57Z",
       R"(parsing time "2018/03/02T15:10:57Z" as "2006-01-02T15:04:05Z07:00": cannot parse "/03/02T15:10:57Z" as "-")"},
      {kRFC3339, "2018-03-02T15:10:57+0500",
       R"(parsing time "2018-03-02T15:10:57+0500" as "2006-01-02T15:04:05Z07:00": cannot parse "+0500" as "Z07:00")"},
      {kEventLayout, "2018-03-02T15:10:57.123-05:00",
       R"(parsing time "2018-03-02T15:10:57.123-05:00" as "2006-01-02T15:04:05.000000-07:00": cannot parse ".123-05:00" as ".000000")"},
      {kEventLayout, "2018-03-02T15:10:57.123456Z",
       R"(parsing time "2018-03-02T15:10:57.123456Z" as "2006-01-02T15:04:05.000000-07:00": cannot parse "Z" as "-07:00")"},
      {"2006-01-02", "18-03-02", R"(parsing time "18-03-02" as "2006-01-02": cannot parse "18-03-02" as "2006")"},
      {"2006-01-02", "2018-13-02", R"(parsing time "2018-13-02": month out of range)"},
      {"2006-01-02", "2018-02-30", R"(parsing time "2018-02-30": day out of range)"},
      {"2006-01-02", "1900-02-29", R"(parsing time "1900-02-29": day out of range)"},
      {"2006-01-02", "2018-02-03x", R"(parsing time "2018-02-03x": extra text: "x")"},
      {"15:04", "24:00", R"(parsing time "24:00": hour out of range)"},
      {"15:04", "7:60", R"(parsing time "7:60": minute out of range)"},
      {"15:04:05", "7:00:61", R"(parsing time "7:00:61": second out of range)"},
      {"15:04", "7:5", R"(parsing time "7:5" as "15:04": cannot parse "5" as "04")"},
      {"Jan 2", "Foo 2", R"(parsing time "Foo 2" as "Jan 2": cannot parse "Foo 2" as "Jan")"},
      {"15:04", "7:05\xff", R"(parsing time "7:05\xff": extra text: "\xff")"},
  };
  for (const auto& c : cases) {
    Result<Time> got = ParseTimeIn(c.layout, c.text, Zone::UTC());
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(TimeTest, CalendarAndArithmetic) {
  const Time t = Time::FromUnix(kWinter, 5).UTC();
  EXPECT_EQ(t.Weekday(), 5);
  // 31 days of January, 28 of February and 2 of March.
  EXPECT_EQ(t.YearDay(), 61);
  // 5 ns minus 10 ns borrows a second, keeping the nanosecond field non-negative.
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(-10)).Format(kRFC3339Nano), "2018-03-02T15:10:56.999999995Z");
  EXPECT_EQ(t.Add(std::chrono::hours(24 * 365)).Format("2006-01-02"), "2019-03-02");
  EXPECT_EQ(t.Sub(t.Add(std::chrono::seconds(-90))), std::chrono::seconds(90));
  EXPECT_EQ(Time().Sub(t), Duration::min());  // saturates
  // Fields out of range are carried over.
  EXPECT_EQ(Time::FromDate(2018, 13, 1, 0, 0, 0, 0, Zone::UTC()).Format("2006-01-02"), "2019-01-01");
  // Day 0 of March is February 28, and hour 24 carries that on to March 1.
  EXPECT_EQ(Time::FromDate(2018, 3, 0, 24, 0, 0, 0, Zone::UTC()).Format("2006-01-02 15"), "2018-03-01 00");
  EXPECT_EQ(Time::FromDate(-1, 12, 31, 0, 0, 0, 0, Zone::UTC()).Format("2006-01-02 Mon"), "-0001-12-31 Fri");
  // The ends of the 64-bit range of seconds.
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<std::int64_t>::min()).UTC().Format("2006-01-02 15:04:05 Mon"),
            "-292277022657-01-27 08:29:52 Sun");
  EXPECT_EQ(Time::FromUnix(std::numeric_limits<std::int64_t>::max()).UTC().Format("2006-01-02 15:04:05 Mon"),
            "292277026596-12-04 15:30:07 Sun");

  // 19800 seconds is 5:30 hours, so 15:10:57 UTC shows as 20:40:57.
  const Zone india = Zone::Fixed("IST", 19800);
  EXPECT_EQ(FormatEventTime(t.In(india)), "2018-03-02T20:40:57.000000+05:30");
  EXPECT_EQ(t.In(india).Format("MST"), "IST");
  EXPECT_TRUE(t.In(india).Equal(t));
  // Equal compares the instant alone, whereas == also compares the zone.
  EXPECT_FALSE(t.In(india) == t);
}

TEST(TimeTest, NowIsLocal) {
  LocalZone zone(Berlin());
  const Time now = Time::Now();
  EXPECT_TRUE(now.zone().is_local());
  // Either offset is valid, depending on whether the test runs in winter or summer.
  EXPECT_TRUE(now.Offset() == 3600 || now.Offset() == 7200);
  EXPECT_GT(now.Unix(), kSummer);
}

}  // namespace
}  // namespace core
