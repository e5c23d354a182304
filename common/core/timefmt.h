// Points in time with a time zone, and layout-driven formatting and parsing.
//
// A layout is an example text of the reference instant
//   Mon Jan 2 15:04:05 MST 2006  (offset -07:00)
// written the way the wanted text should look. Recognised elements:
//   year    2006 (at least four digits), 06 (two)
//   month   01, 1, Jan, January
//   day     02, 2, _2 (padded with a blank; reading accepts an optional one)
//   weekday Mon, Monday (checked on reading, otherwise ignored)
//   hour    15 (00-23), 03, 3 (1-12), PM, pm
//   minute  04, 4            second  05, 5
//   fraction .000 / ,000 (exactly that many digits, truncated),
//            .999 / ,999 (up to that many, trailing zeros and the point
//            left out); reading accepts a fraction after the seconds even
//            when the layout has none
//   zone    -0700, -07:00, -07, -070000, -07:00:00 (numeric offset),
//           Z0700, Z07:00, Z07, Z070000, Z07:00:00 (the same, "Z" for UTC),
//           MST (the zone's abbreviation, or -0700 when it has none)
// Everything else is copied (formatting) or must match (reading; a blank
// matches one or more blanks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/duration.h"
#include "common/core/result.h"

namespace core {

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
// Event time stamps: six fraction digits (truncated), numeric offset, UTC
// written as +00:00.
inline constexpr std::string_view kEventLayout = "2006-01-02T15:04:05.000000-07:00";

// A time zone: UTC, the host's local zone (the C library's, honouring TZ),
// or a fixed offset with an optional abbreviation.
class Zone {
 public:
  Zone() = default;  // UTC
  static Zone UTC() { return Zone(); }
  static Zone Local();
  // offset_sec is seconds east of UTC; an empty name formats as "-0700".
  static Zone Fixed(std::string name, int offset_sec);

  bool is_utc() const { return kind_ == Kind::kUTC; }
  bool is_local() const { return kind_ == Kind::kLocal; }
  // "UTC", "Local", or the fixed zone's name.
  std::string name() const;

  // The offset (seconds east of UTC) and abbreviation in effect at the
  // given Unix second.
  int OffsetAt(std::int64_t unix_sec, std::string* abbrev = nullptr) const;

  friend bool operator==(const Zone&, const Zone&) = default;

 private:
  enum class Kind { kUTC, kLocal, kFixed };
  Kind kind_ = Kind::kUTC;
  int offset_ = 0;
  std::string name_;
};

// A point in time (nanosecond resolution) together with the zone it is
// shown in. The default value is the zero instant, January 1 of year 1,
// 00:00:00 UTC; IsZero() tells it apart. Years before 1 (year 0 for times
// of day) are handled with the proleptic Gregorian calendar.
class Time {
 public:
  Time() = default;

  static Time Now();  // in the local zone
  // Unix seconds and nanoseconds (nsec may lie outside [0, 1e9)), in the
  // local zone.
  static Time FromUnix(std::int64_t sec, std::int64_t nsec = 0);
  static Time FromUnixNano(std::int64_t nsec);
  // The instant whose wall clock in `zone` reads the given fields. Fields
  // out of range are normalised (month 13 is January of the next year,
  // day 0 the last day of the previous month). For a wall clock that the
  // local zone skips or repeats, one of the candidate instants is taken.
  static Time FromDate(int year, int month, int day, int hour, int min, int sec, int nsec,
                       const Zone& zone);

  // The same instant shown in another zone.
  Time In(const Zone& zone) const;
  Time UTC() const { return In(Zone::UTC()); }
  Time Local() const { return In(Zone::Local()); }

  std::int64_t Unix() const { return sec_; }
  // Nanoseconds since the Unix epoch; saturates outside the 64-bit range.
  std::int64_t UnixNano() const;
  bool IsZero() const;

  // Wall-clock fields in the time's zone.
  int Year() const;
  int Month() const;    // 1-12
  int Day() const;      // 1-31
  int Hour() const;     // 0-23
  int Minute() const;
  int Second() const;
  int Nanosecond() const { return nsec_; }
  int Weekday() const;  // 0 = Sunday
  int YearDay() const;  // 1-366

  const Zone& zone() const { return zone_; }
  int Offset() const { return offset_; }               // seconds east of UTC
  const std::string& ZoneAbbrev() const { return abbrev_; }  // "EST", "UTC", ...

  Time Add(Duration d) const;
  // this - other; saturates at the limits of Duration.
  Duration Sub(const Time& other) const;
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // Same instant and same zone.
  friend bool operator==(const Time&, const Time&) = default;

  // The time written by a layout (see the top of this file).
  std::string Format(std::string_view layout) const;

 private:
  Time(std::int64_t sec, std::int32_t nsec, Zone zone);
  struct Civil;
  Civil Fields() const;

  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  std::int64_t sec_ = kZeroUnix;  // Unix seconds
  std::int32_t nsec_ = 0;         // 0 .. 999999999
  Zone zone_;
  int offset_ = 0;                // offset of zone_ at sec_
  std::string abbrev_ = "UTC";    // abbreviation of zone_ at sec_
};

// Reads `text` by `layout`. A text without a zone is read in `deflt`
// (ParseTime: the local zone). A numeric offset gives `deflt` when that zone
// has this offset at that instant, else a fixed zone with the offset; "Z"
// gives UTC. Errors read
//   parsing time "x" as "layout": cannot parse "rest" as "element"
// or "parsing time \"x\": month out of range" (also day, hour, minute,
// second) and "parsing time \"x\": extra text: \"rest\"".
Result<Time> ParseTime(std::string_view layout, std::string_view text);
Result<Time> ParseTimeIn(std::string_view layout, std::string_view text, const Zone& deflt);

// The time in kEventLayout, in its own zone.
std::string FormatEventTime(const Time& t);

}  // namespace core
