/*
 * Checks how task times and run-time limits are read from text, JSON and XML and written back. One
 * table of accepted texts serves two tests: the first compares the parsed fields, the second
 * writes the value in its three forms and reads it back. Tests on the zone fixture run under two
 * TZ rules, because a text without a zone takes the local one. Refused input is read into a value
 * set beforehand, so a partial change would show.
 */
#include "xm/model/xmtime.h"

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace xm {
namespace {

using ::testing::HasSubstr;

// Runs a test in the time zone named by a POSIX TZ rule.
class InZone : public ::testing::TestWithParam<const char*> {
 protected:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // no longer hold it afterwards. tzset makes the C library take up the new rule.
  void SetUp() override {
    const char* old = std::getenv("TZ");
    if (old) saved_ = old;
    ::setenv("TZ", GetParam(), 1);
    ::tzset();
  }
  // An empty optional means TZ was not set, so it is removed again rather than set to an empty
  // text, which is a different state for the C library.
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  // Whatever is not "UTC0" counts as eastern, so a third zone in the list below would need its own
  // expected offsets in the tests that call this.
  bool eastern() const { return std::string(GetParam()) != "UTC0"; }

 private:
  std::optional<std::string> saved_;
};

// In a POSIX rule the sign counts westward, so EST5 is -05:00. Daylight time runs from the second
// Sunday in March to the first Sunday in November. The rule has no start year, so dates in year 0
// get whole-hour offsets too.
INSTANTIATE_TEST_SUITE_P(Zones, InZone, ::testing::Values("UTC0", "EST5EDT,M3.2.0,M11.1.0"));

// Parts that the text leaves out are expected as year 0, month 1, day 1 and zero for the clock:
// "7:05" is 0000-01-01 07:05:00. Offsets carry the sign through the minutes, so -03:30 is -(3 *
// 3600 + 30 * 60) = -12600.
struct Accepted {
  const char* text;
  int year, month, day, hour, minute, second, nanos;
  char zone;       // 'L' local, 'U' UTC, 'F' fixed offset
  int offset = 0;  // seconds east, for 'F'
};

// One row at least for each of the 26 layouts, in their order.
const Accepted kAccepted[] = {
    {"7:05:09", 0, 1, 1, 7, 5, 9, 0, 'L'},
    {"07:05:09.123456789", 0, 1, 1, 7, 5, 9, 123456789, 'L'},
    {"07:05:09Z", 0, 1, 1, 7, 5, 9, 0, 'U'},
    {"07:05:09.5+02:00", 0, 1, 1, 7, 5, 9, 500000000, 'F', 7200},
    {"7:05", 0, 1, 1, 7, 5, 0, 0, 'L'},
    {"23:59-03:30", 0, 1, 1, 23, 59, 0, 0, 'F', -12600},
    {"15T04:00:00", 0, 1, 15, 4, 0, 0, 0, 'L'},
    {" 5T04:00:00", 0, 1, 5, 4, 0, 0, 0, 'L'},
    {"15T04:00:01Z", 0, 1, 15, 4, 0, 1, 0, 'U'},
    {"15T04:30", 0, 1, 15, 4, 30, 0, 0, 'L'},
    {"15T04:30+05:00", 0, 1, 15, 4, 30, 0, 0, 'F', 18000},
    {"15T04", 0, 1, 15, 4, 0, 0, 0, 'L'},
    {"15T04+05", 0, 1, 15, 4, 0, 0, 0, 'F', 18000},
    {"15T4Z", 0, 1, 15, 4, 0, 0, 0, 'U'},
    {"03-02T04:00:00", 0, 3, 2, 4, 0, 0, 0, 'L'},
    {"03-02T04:00:00-01:00", 0, 3, 2, 4, 0, 0, 0, 'F', -3600},
    {"03-02T04:00", 0, 3, 2, 4, 0, 0, 0, 'L'},
    {"03-02T04:00Z", 0, 3, 2, 4, 0, 0, 0, 'U'},
    {"03-02T04", 0, 3, 2, 4, 0, 0, 0, 'L'},
    {"03-02T04+01:00", 0, 3, 2, 4, 0, 0, 0, 'F', 3600},
    {"12-31", 0, 12, 31, 0, 0, 0, 0, 'L'},
    {"02-29Z", 0, 2, 29, 0, 0, 0, 0, 'U'},
    {"2019-07-14T04:00:00.25", 2019, 7, 14, 4, 0, 0, 250000000, 'L'},
    {"2019-07-14T04:00:00+02:00", 2019, 7, 14, 4, 0, 0, 0, 'F', 7200},
    {"2019-07-14T04:00", 2019, 7, 14, 4, 0, 0, 0, 'L'},
    {"2019-07-14T04:00Z", 2019, 7, 14, 4, 0, 0, 0, 'U'},
    {"2019-07-14T4", 2019, 7, 14, 4, 0, 0, 0, 'L'},
    {"2019-07-14T04+06:00", 2019, 7, 14, 4, 0, 0, 0, 'F', 21600},
    {"2020-02-29", 2020, 2, 29, 0, 0, 0, 0, 'L'},
    {"2020-02-29+03:00", 2020, 2, 29, 0, 0, 0, 0, 'F', 10800},
};

TEST_P(InZone, EveryLayoutAcceptsItsForm) {
  for (const Accepted& a : kAccepted) {
    SCOPED_TRACE(a.text);
    TaskTime t;
    ASSERT_TRUE(t.ParseString(a.text));
    ASSERT_FALSE(t.IsDuration());
    EXPECT_EQ(t.Duration(), core::Duration::zero());
    core::Time p = t.Time();
    EXPECT_EQ(p.Year(), a.year);
    EXPECT_EQ(p.Month(), a.month);
    EXPECT_EQ(p.Day(), a.day);
    EXPECT_EQ(p.Hour(), a.hour);
    EXPECT_EQ(p.Minute(), a.minute);
    EXPECT_EQ(p.Second(), a.second);
    EXPECT_EQ(p.Nanosecond(), a.nanos);
    // The zone kind matters as well as the clock fields. The 'F' rows use offsets that differ from
    // the local offset under both TZ rules; an offset equal to the local one would be read as
    // local and fail the default branch.
    switch (a.zone) {
      case 'L': EXPECT_TRUE(p.zone().is_local()); break;
      case 'U': EXPECT_TRUE(p.zone().is_utc()); break;
      default:
        EXPECT_FALSE(p.zone().is_local() || p.zone().is_utc());
        EXPECT_EQ(p.Offset(), a.offset);
    }
  }
}

// An explicit offset becomes the local zone when it equals the local offset on that very date. In
// the eastern zone -04:00 matches in July but not in January, and a bare "12:00-05:00" is dated
// 0000-01-01, where standard time applies.
TEST_P(InZone, LocalOffsetReadsAsLocalTime) {
  struct Row {
    const char* text;
    bool localInUTC, localInEastern;
  } rows[] = {
      {"2019-07-14T04:00-04:00", false, true},  // daylight saving time
      {"2019-01-14T04:00-05:00", false, true},
      {"2019-01-14T04:00-04:00", false, false},
      {"2019-01-14T04:00+00:00", true, false},
      {"12:00-05:00", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto t = parseTimes(r.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->zone().is_local(), eastern() ? r.localInEastern : r.localInUTC);
  }
  // "Z" is UTC even where UTC is the local zone.
  auto z = parseTimes("12:00Z");
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->zone().is_utc());
}

// Ranges and field widths are strict: ten fraction digits, a one-digit minute or a space at either
// end is refused. "2019-02-29" fails because 2019 is no leap year, while "02-29Z" in the accepted
// table passes because year 0 is one. A bare "0" is refused here, unlike for TaskDuration.
TEST(TaskTime, RefusedTexts) {
  const char* refused[] = {
      "",           "0",        "5",           "null",         "7:5",          "24:00",
      "12:60",      "12:00:60", "12:00 ",      " 12:00",       "T04",          "02-30",
      "2019-02-29", "2019-7-14", "2019-07-14T", "19-07-14",    "15T04+05:00",  "12:00+2:00",
      "12:00:00.1234567890", "12:00:00.", "00-01",   "13-01",    "1x",           "12.00",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    TaskTime t;
    // Starting from 42s rather than the default makes a reset to zero on failure visible, for
    // ParseString and SetString alike.
    t.SetDuration(std::chrono::seconds(42));
    auto r = t.ParseString(text);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error().text().empty());
    EXPECT_EQ(t.String(), "42s");  // unchanged
    t.SetString(text);
    EXPECT_EQ(t.String(), "42s");
  }
}

TEST(TaskTime, UnitLetterMeansDurationText) {
  TaskTime t;
  // A text ending in s, m or h is read only as duration text.
  auto r = t.ParseString("abcs");
  ASSERT_FALSE(r);
  // The word in the error shows which reader refused the text, as the error of a time layout would
  // not prove that the duration reader was used.
  EXPECT_THAT(r.error().text(), HasSubstr("duration"));
  r = t.ParseString("12:00h");
  EXPECT_FALSE(r);
}

// Output is normalised, so 90s comes back as 1m30s and 2m as 2m0s. The limits are those of 64-bit
// nanoseconds: 2^63 - 1 ns is 2562047h47m16.854775807s, and the negative side reaches one
// nanosecond further.
TEST(TaskTime, DurationForms) {
  struct Row {
    const char* in;
    const char* text;
  } rows[] = {
      {"90s", "1m30s"},
      {"2m", "2m0s"},
      {"1h30m", "1h30m0s"},
      {"500ms", "500ms"},
      {"0.5h", "30m0s"},
      {"1.5ms", "1.5ms"},
      {"300us", "300µs"},
      {"1ns", "1ns"},
      {"0s", "0s"},
      {"-1m30s", "-1m30s"},
      {"2562047h47m16.854775807s", "2562047h47m16.854775807s"},
      {"-2562047h47m16.854775808s", "-2562047h47m16.854775808s"},
      {"\"90s\"", "1m30s"},  // quotes are dropped wherever they stand
      {"9\"0s", "1m30s"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    TaskTime t;
    ASSERT_TRUE(t.ParseString(r.in));
    EXPECT_TRUE(t.IsDuration());
    EXPECT_EQ(t.String(), r.text);
    EXPECT_EQ(t.MarshalJSON(), std::string("\"") + r.text + "\"");
    TaskTime back;
    ASSERT_TRUE(back.ParseString(t.String()));
    EXPECT_EQ(back, t);
  }
  TaskTime t;
  EXPECT_FALSE(t.ParseString("2562047h47m16.854775808s"));  // beyond 64 bits
}

TEST(TaskTime, JSONAndXMLReaders) {
  TaskTime t;
  EXPECT_EQ(t.MarshalJSON(), "\"0s\"");
  ASSERT_TRUE(t.UnmarshalJSON("\"2m\""));
  EXPECT_EQ(t.Duration(), std::chrono::minutes(2));
  // A JSON null is an error, not a request to keep or clear the value. The 2 minutes read before
  // must survive the three refusals.
  EXPECT_FALSE(t.UnmarshalJSON("null"));
  EXPECT_FALSE(t.UnmarshalJSON("5"));
  EXPECT_FALSE(t.UnmarshalJSON("\"0\""));
  EXPECT_EQ(t.Duration(), std::chrono::minutes(2));
  // The XML reader takes the element text as it stands.
  EXPECT_FALSE(t.UnmarshalXML("\"90s\""));
  ASSERT_TRUE(t.UnmarshalXML("2019-07-14T04:00:00Z"));
  EXPECT_EQ(t.MarshalXML(), "2019-07-14T04:00:00Z");
}

// The text form leaves out the local zone, a zero year and, within year 0, the date January 1 and
// zero seconds; with a real year the seconds are written. JSON and XML give the full date and
// offset. Eastern rows dated in July expect -04:00, the others -05:00.
TEST_P(InZone, TextAndJSONForms) {
  const char* local = eastern() ? "-05:00" : "+00:00";
  const char* summer = eastern() ? "-04:00" : "+00:00";
  struct Row {
    const char* in;
    std::string text, json;
  } rows[] = {
      {"02:25", "02:25", std::string("0000-01-01T02:25:00") + local},
      {"2:25Z", "02:25Z", "0000-01-01T02:25:00Z"},
      {"12:00:30.5", "12:00:30.5", std::string("0000-01-01T12:00:30.5") + local},
      {"15T04", "01-15T04:00", std::string("0000-01-15T04:00:00") + local},
      {"03-02T04:00", "03-02T04:00", std::string("0000-03-02T04:00:00") + local},
      {"03-02T04:00+09:30", "03-02T04:00+09:30", "0000-03-02T04:00:00+09:30"},
      {"2019-07-14T04:00", "2019-07-14T04:00:00", std::string("2019-07-14T04:00:00") + summer},
      {"2019-07-14T04:00Z", "2019-07-14T04:00:00Z", "2019-07-14T04:00:00Z"},
      {"2019-07-14T04:00:00.123456789+02:00", "2019-07-14T04:00:00.123456789+02:00",
       "2019-07-14T04:00:00.123456789+02:00"},
      {"2019-12-31", "2019-12-31T00:00:00", std::string("2019-12-31T00:00:00") + local},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    TaskTime t;
    ASSERT_TRUE(t.ParseString(r.in));
    EXPECT_EQ(t.String(), r.text);
    EXPECT_EQ(t.MarshalJSON(), "\"" + r.json + "\"");
    EXPECT_EQ(t.MarshalXML(), r.json);
  }
}

TEST_P(InZone, TextFormsReadBackToTheSameValue) {
  for (const Accepted& a : kAccepted) {
    SCOPED_TRACE(a.text);
    TaskTime t;
    ASSERT_TRUE(t.ParseString(a.text));
    TaskTime fromText, fromJSON, fromXML;
    ASSERT_TRUE(fromText.ParseString(t.String())) << t.String();
    // Equality covers the zone too, so a local value written to JSON as -05:00 must come back as
    // local, not as a fixed offset with the same clock reading.
    EXPECT_EQ(fromText, t) << t.String();
    ASSERT_TRUE(fromJSON.UnmarshalJSON(t.MarshalJSON())) << t.MarshalJSON();
    EXPECT_EQ(fromJSON.Time().Hour(), a.hour);
    EXPECT_EQ(fromJSON.Time().Minute(), a.minute);
    EXPECT_EQ(fromJSON, t) << t.MarshalJSON();
    ASSERT_TRUE(fromXML.UnmarshalXML(t.MarshalXML()));
    EXPECT_EQ(fromXML, t);
  }
}

// An RFC 3339 offset has hours and minutes only, so -4:56:02 cannot be written exactly. The reader
// must still recognise the written offset as local and give back the same clock time.
TEST(TaskTime, ALocalTimeOfDayStaysLocalWhereTheYearZeroOffsetHasSeconds) {
  const char* old = std::getenv("TZ");
  std::optional<std::string> saved;
  if (old) saved = old;
  ::setenv("TZ", "America/New_York", 1);  // local mean time -4:56:02 in year 0
  ::tzset();
  for (const char* in : {"02:25", "03-02T04:00:30", "23:59:59.5"}) {
    SCOPED_TRACE(in);
    TaskTime t;
    ASSERT_TRUE(t.ParseString(in));
    TaskTime json = t, xml = t;
    // The second round starts from the result of the first, so an error of a few seconds per round
    // trip would add up instead of passing once unnoticed.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(json.UnmarshalJSON(json.MarshalJSON())) << json.MarshalJSON();
      ASSERT_TRUE(xml.UnmarshalXML(xml.MarshalXML())) << xml.MarshalXML();
    }
    EXPECT_TRUE(json.Time().zone().is_local()) << json.MarshalJSON();
    EXPECT_EQ(json.String(), in);
    EXPECT_EQ(json, t);
    EXPECT_EQ(xml, t);
  }
  TaskTime fixed;
  ASSERT_TRUE(fixed.UnmarshalJSON("\"0000-01-01T02:25:00-04:00\""));
  EXPECT_FALSE(fixed.Time().zone().is_local()) << "another offset stays fixed";
  if (saved) ::setenv("TZ", saved->c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST(TaskDuration, Forms) {
  TaskDuration d(std::chrono::seconds(120));
  EXPECT_EQ(d.String(), "2m0s");
  EXPECT_EQ(d.MarshalJSON(), "\"2m0s\"");
  EXPECT_EQ(d.MarshalXML(), "2m0s");
  EXPECT_EQ(TaskDuration().String(), "0s");

  // Zero is the one value that needs no unit, with or without quotes. The last row is one
  // nanosecond above an hour, which a reader going through coarser units would lose.
  struct Row {
    const char* raw;
    core::Duration want;
  } ok[] = {{"\"0\"", core::Duration::zero()},
            {"0", core::Duration::zero()},
            {"\"24h\"", std::chrono::hours(24)},
            {"\"-5s\"", std::chrono::seconds(-5)},
            {"\"1h0m0.000000001s\"", std::chrono::hours(1) + std::chrono::nanoseconds(1)}};
  for (const Row& r : ok) {
    SCOPED_TRACE(r.raw);
    TaskDuration x;
    ASSERT_TRUE(x.UnmarshalJSON(r.raw));
    EXPECT_EQ(x.Duration(), r.want);
    TaskDuration back;
    ASSERT_TRUE(back.UnmarshalJSON(x.MarshalJSON()));
    EXPECT_EQ(back, x);
  }
  // "120" fails for want of a unit, and a space between the parts is not skipped. The preset 7s
  // shows that a failed read leaves the limit alone.
  for (const char* bad : {"\"\"", "120", "\"2x\"", "null", "\"1h 30m\""}) {
    SCOPED_TRACE(bad);
    TaskDuration x(std::chrono::seconds(7));
    EXPECT_FALSE(x.UnmarshalJSON(bad));
    EXPECT_EQ(x.Duration(), std::chrono::seconds(7));
  }
  TaskDuration x;
  ASSERT_TRUE(x.UnmarshalXML("90s"));
  EXPECT_EQ(x.Duration(), std::chrono::seconds(90));
  EXPECT_FALSE(x.UnmarshalXML("\"90s\""));
}

}  // namespace
}  // namespace xm
