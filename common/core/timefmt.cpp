/*
 * Turns instants into calendar text and back, guided by example layouts such as "2006-01-02
 * 15:04:05". NextChunk cuts a layout into literal text plus one element at a time; Time::Format
 * writes each element and ParseTimeIn consumes it from the input. A Time holds Unix seconds,
 * nanoseconds and a Zone, and its constructor looks up offset and abbreviation once, so the
 * calendar fields are plain arithmetic on sec_ + offset_. Parsing gathers all fields first and
 * only then checks the day and chooses the zone, because elements may come in any order.
 */
#include "common/core/timefmt.h"

#include <time.h>

#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "common/core/text.h"

namespace core {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1000000000;

// Both month tables are indexed by month - 1, for writing in Format and for reading through
// Lookup, so their order is fixed.
constexpr std::array<const char*, 12> kLongMonths = {"January", "February", "March",     "April",
                                                      "May",     "June",     "July",      "August",
                                                      "September", "October", "November", "December"};
constexpr std::array<const char*, 12> kShortMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Index 0 is Sunday, matching the weekday number that Fields computes.
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Division rounding toward minus infinity, where C++ rounds toward zero. Instants before 1970
// depend on it: -1 / 86400 is 0, but second -1 belongs to day -1.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end of the year.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  // With March as month 0, (153 * m + 2) / 5 gives the days before a month: 0 for March, 31 for
  // April, 61 for May.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
  // 1970-01-01: era 4, year 369 of the era, day 306 of the year, doe 135080, and 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and eras. Day 0 gives era 4, doe
// 135080, yoe 369, doy 306 and mp 10, which is 1 January 1970.
void CivilFromDays(std::int64_t z, std::int64_t* y, int* m, int* d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365: one every 1460 days, except at the centuries,
  // and the one that closes the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

// 2000 is a leap year and 1900 is not. Year 0 counts as one as well, so ParseTimeIn accepts 29
// February when the layout has no year.
bool IsLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, since it indexes the table directly; ParseTimeIn rejects other months
// before it calls this.
int DaysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Loads the zone settings once per process, even when several threads format their first time
// together. Later changes to TZ are not picked up by this call.
void EnsureTzset() {
  static std::once_flag once;
  std::call_once(once, [] { ::tzset(); });
}

// Offset and abbreviation of the C library's local zone at a Unix second.
int LocalOffset(std::int64_t unix_sec, std::string* abbrev) {
  // Has to come first: POSIX does not require localtime_r to read the TZ setting by itself.
  EnsureTzset();
  const auto t = static_cast<time_t>(unix_sec);
  struct tm tm;
  // Fails when the year does not fit struct tm; such an instant is then treated as UTC.
  if (localtime_r(&t, &tm) == nullptr) {
    if (abbrev != nullptr) *abbrev = "UTC";
    return 0;
  }
  if (abbrev != nullptr) *abbrev = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return static_cast<int>(tm.tm_gmtoff);
}

// Pads with zeros up to width digits. The sign is not counted, so -42 with width 4 gives -0042,
// and width 0 means no padding.
void AppendInt(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) out.push_back('0');
  out += digits;
}

// ---------------------------------------------------------------------------
// Layout elements

enum class Std {
  // The order matters: IsISOZoneStd tests a range, so the kISO8601 kinds must stay together with
  // kISO8601TZ first and kISO8601ColonSecondsTZ last. The numeric zone kinds have no case of their
  // own in Format and ParseTimeIn and end up in the default branch.
  kNone, kLongMonth, kMonth, kNumMonth, kZeroMonth, kLongWeekDay, kWeekDay, kDay, kUnderDay,
  kZeroDay, kHour, kHour12, kZeroHour12, kMinute, kZeroMinute, kSecond, kZeroSecond, kLongYear,
  kYear, kPM, kpm, kTZ, kISO8601TZ, kISO8601SecondsTZ, kISO8601ShortTZ, kISO8601ColonTZ,
  kISO8601ColonSecondsTZ, kNumTZ, kNumSecondsTZ, kNumShortTZ, kNumColonTZ, kNumColonSecondsTZ,
  kFracSecond0, kFracSecond9,
};

struct Chunk {
  // The views point into the layout passed to NextChunk, so a Chunk must not outlive that text.
  std::string_view prefix;  // literal text before the element
  Std std = Std::kNone;
  std::string_view text;    // the element as written in the layout
  std::string_view suffix;  // the rest of the layout
  int frac_digits = 0;      // for the fraction elements
  char frac_sep = '.';
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Finds the leftmost element of the layout. Callers go on with suffix until std is kNone. For
// "2006-01" the first call gives kLongYear with suffix "-01", the second gives prefix "-" and
// kZeroMonth.
Chunk NextChunk(std::string_view layout) {
  Chunk c;
  // Fills c by reference and also returns a copy of it. The fraction case uses only the first
  // effect, since it has more fields to set.
  auto found = [&](std::size_t i, std::size_t len, Std std) {
    c.prefix = layout.substr(0, i);
    c.std = std;
    c.text = layout.substr(i, len);
    c.suffix = layout.substr(i + len);
    return c;
  };
  auto starts = [&](std::size_t i, std::string_view w) { return layout.substr(i, w.size()) == w; };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    switch (layout[i]) {
      case 'J':
        // The full name is tried before the short one. "Jan" followed by a lower-case letter, as
        // in "Janet", is part of a word and stays literal; "Mon" below works the same way.
        if (starts(i, "Jan")) {
          if (starts(i, "January")) return found(i, 7, Std::kLongMonth);
          if (!StartsWithLower(layout.substr(i + 3))) return found(i, 3, Std::kMonth);
        }
        break;
      case 'M':
        if (starts(i, "Mon")) {
          if (starts(i, "Monday")) return found(i, 6, Std::kLongWeekDay);
          if (!StartsWithLower(layout.substr(i + 3))) return found(i, 3, Std::kWeekDay);
        }
        if (starts(i, "MST")) return found(i, 3, Std::kTZ);
        break;
      case '0':
        // The second digit picks the table entry: "01" month, "02" day, "03" 12-hour clock, "04"
        // minute, "05" second, "06" two-digit year.
        if (i + 1 < layout.size() && layout[i + 1] >= '1' && layout[i + 1] <= '6') {
          static constexpr Std kZero[] = {Std::kZeroMonth,  Std::kZeroDay,    Std::kZeroHour12,
                                          Std::kZeroMinute, Std::kZeroSecond, Std::kYear};
          return found(i, 2, kZero[layout[i + 1] - '1']);
        }
        break;
      case '1':
        // "15" must be tested first, otherwise its 1 would be taken as the month.
        if (i + 1 < layout.size() && layout[i + 1] == '5') return found(i, 2, Std::kHour);
        return found(i, 1, Std::kNumMonth);
      case '2':
        // Tested before the single 2, which would otherwise split the year into a day and literal
        // text.
        if (starts(i, "2006")) return found(i, 4, Std::kLongYear);
        return found(i, 1, Std::kDay);
      case '_':
        if (i + 1 < layout.size() && layout[i + 1] == '2') {
          // "_2006" is a literal underscore before the year.
          if (starts(i + 1, "2006")) return found(i + 1, 4, Std::kLongYear);
          return found(i, 2, Std::kUnderDay);
        }
        break;
      case '3': return found(i, 1, Std::kHour12);
      case '4': return found(i, 1, Std::kMinute);
      case '5': return found(i, 1, Std::kSecond);
      case 'P':
        if (i + 1 < layout.size() && layout[i + 1] == 'M') return found(i, 2, Std::kPM);
        break;
      case 'p':
        if (i + 1 < layout.size() && layout[i + 1] == 'm') return found(i, 2, Std::kpm);
        break;
      case '-':
        // Longer forms come before those they begin with: "-0700" is a prefix of "-070000", and
        // "-07" of each of them. The Z forms below need the same order.
        if (starts(i, "-070000")) return found(i, 7, Std::kNumSecondsTZ);
        if (starts(i, "-07:00:00")) return found(i, 9, Std::kNumColonSecondsTZ);
        if (starts(i, "-0700")) return found(i, 5, Std::kNumTZ);
        if (starts(i, "-07:00")) return found(i, 6, Std::kNumColonTZ);
        if (starts(i, "-07")) return found(i, 3, Std::kNumShortTZ);
        break;
      case 'Z':
        if (starts(i, "Z070000")) return found(i, 7, Std::kISO8601SecondsTZ);
        if (starts(i, "Z07:00:00")) return found(i, 9, Std::kISO8601ColonSecondsTZ);
        if (starts(i, "Z0700")) return found(i, 5, Std::kISO8601TZ);
        if (starts(i, "Z07:00")) return found(i, 6, Std::kISO8601ColonTZ);
        if (starts(i, "Z07")) return found(i, 3, Std::kISO8601ShortTZ);
        break;
      case '.':
      case ',':
        // A run of 0s or 9s after the separator, not followed by another
        // digit, is a fraction of a second.
        if (i + 1 < layout.size() && (layout[i + 1] == '0' || layout[i + 1] == '9')) {
          const char ch = layout[i + 1];
          std::size_t j = i + 1;
          while (j < layout.size() && layout[j] == ch) ++j;
          // ".005" is not a fraction, because the zeros run into a 5. The scan moves on and finds
          // "05" as the seconds.
          if (!IsDigitAt(layout, j)) {
            found(i, j - i, ch == '0' ? Std::kFracSecond0 : Std::kFracSecond9);
            c.frac_digits = static_cast<int>(j - i - 1);
            c.frac_sep = layout[i];
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  // No element is left, so the rest is literal text and std stays kNone, which tells callers to
  // stop.
  c.prefix = layout;
  return c;
}

bool IsISOZoneStd(Std s) { return s >= Std::kISO8601TZ && s <= Std::kISO8601ColonSecondsTZ; }

std::string QuoteT(std::string_view s) { return detail::QuoteTimeText(s); }

}  // namespace

// ---------------------------------------------------------------------------
// Zone

Zone Zone::Local() {
  Zone z;
  z.kind_ = Kind::kLocal;
  return z;
}

Zone Zone::Fixed(std::string name, int offset_sec) {
  Zone z;
  z.kind_ = Kind::kFixed;
  // Seconds to add to UTC to get local time, so zones east of Greenwich are positive.
  z.offset_ = offset_sec;
  z.name_ = std::move(name);
  return z;
}

// The name of the zone itself. For the local zone that is just "Local", since its abbreviation can
// change with the instant and comes from OffsetAt.
std::string Zone::name() const {
  switch (kind_) {
    case Kind::kUTC: return "UTC";
    case Kind::kLocal: return "Local";
    case Kind::kFixed: break;
  }
  return name_;
}

// Returns the seconds to add to UTC at that instant. The abbreviation is optional: pass null when
// only the offset is wanted, as FromDate does.
int Zone::OffsetAt(std::int64_t unix_sec, std::string* abbrev) const {
  switch (kind_) {
    case Kind::kUTC:
      if (abbrev != nullptr) *abbrev = "UTC";
      return 0;
    case Kind::kLocal:
      return LocalOffset(unix_sec, abbrev);
    case Kind::kFixed:
      break;
  }
  if (abbrev != nullptr) *abbrev = name_;
  return offset_;
}

// ---------------------------------------------------------------------------
// Time

struct Time::Civil {
  // 64 bits, because sec_ can reach years far beyond the range of int. Of the other fields, month,
  // day and yday start at 1, while weekday starts at 0 for Sunday.
  std::int64_t year;
  int month, day, hour, minute, second, weekday, yday;
};

Time::Time(std::int64_t sec, std::int32_t nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(std::move(zone)) {
  // Cached here so that Fields and Format need no zone lookup. It reads zone_ and not the
  // parameter, which has been moved from, and changing sec_ or zone_ means building a new Time.
  offset_ = zone_.OffsetAt(sec_, &abbrev_);
}

Time Time::Now() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return FromUnixNano(ns);
}

Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) {
  // Brings nsec into 0 to 999999999 and moves the rest into the seconds. FromUnix(0, -1) becomes
  // second -1 with 999999999 nanoseconds. The other methods rely on that range.
  sec += FloorDiv(nsec, kNanosPerSecond);
  nsec -= FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  return Time(sec, static_cast<std::int32_t>(nsec), Zone::Local());
}

Time Time::FromUnixNano(std::int64_t nsec) { return FromUnix(0, nsec); }

Time Time::FromDate(int year, int month, int day, int hour, int min, int sec, int nsec, const Zone& zone) {
  // Normalise the month into the year, then count everything else as
  // seconds from the first of that month.
  std::int64_t y = year;
  // Counted from 0 so that floor division can carry years: month 13 becomes January of the next
  // year, and month 0 becomes December of the year before.
  std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  y += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // The day is only added, so it may lie outside the month: day 0 is the last day of the month
  // before.
  std::int64_t days = DaysFromCivil(y, static_cast<int>(m0) + 1, 1) + day - 1;
  std::int64_t wall = days * kSecondsPerDay + static_cast<std::int64_t>(hour) * 3600 +
                      static_cast<std::int64_t>(min) * 60 + sec + FloorDiv(nsec, kNanosPerSecond);
  std::int64_t ns = nsec - FloorDiv(nsec, kNanosPerSecond) * kNanosPerSecond;
  // The offset in effect at the wall time read as UTC is a first guess;
  // when the instant it gives has another offset (a transition lies in
  // between), that other offset is used.
  int offset = zone.OffsetAt(wall);
  // With offset 0 the guess is the instant itself, so a second lookup would give the same answer.
  if (offset != 0) {
    int at_guess = zone.OffsetAt(wall - offset);
    if (at_guess != offset) offset = at_guess;
  }
  // A wall time of 12:00 at offset 7200 becomes 10:00 UTC. The constructor then looks up the
  // offset of this final instant.
  return Time(wall - offset, static_cast<std::int32_t>(ns), zone);
}

// The same instant seen in another zone; only the offset, the abbreviation and thus the calendar
// fields change.
Time Time::In(const Zone& zone) const { return Time(sec_, nsec_, zone); }

std::int64_t Time::UnixNano() const {
  // Computed in 128 bits and then clamped, because sec_ spans far more than the roughly 292 years
  // either side of 1970 that 64-bit nanoseconds can hold.
  __int128 v = static_cast<__int128>(sec_) * kNanosPerSecond + nsec_;
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

// Compares the instant only; the zone plays no part.
bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }

// Splits the local second count into a day number and a second of the day, then gets the date from
// CivilFromDays. Second -1 in UTC is day -1, second 86399: 1969-12-31 23:59:59.
Time::Civil Time::Fields() const {
  Civil c;
  const std::int64_t local = sec_ + offset_;
  const std::int64_t days = FloorDiv(local, kSecondsPerDay);
  // Not local - days * kSecondsPerDay: near the lowest second that product
  // lies below the 64-bit range.
  std::int64_t secs = local % kSecondsPerDay;
  if (secs < 0) secs += kSecondsPerDay;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // days % 7 can be as low as -6, so 7 is added to keep the sum positive. Day -1 gives (-1 + 11) %
  // 7 = 3, a Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

// Each of these accessors redoes the whole split, so code that needs several fields does better to
// call Fields once, as Format does.
int Time::Year() const { return static_cast<int>(Fields().year); }
int Time::Month() const { return Fields().month; }
int Time::Day() const { return Fields().day; }
int Time::Hour() const { return Fields().hour; }
int Time::Minute() const { return Fields().minute; }
int Time::Second() const { return Fields().second; }
int Time::Weekday() const { return Fields().weekday; }
int Time::YearDay() const { return Fields().yday; }

Time Time::Add(Duration d) const {
  const std::int64_t n = d.count();
  std::int64_t sec = sec_ + n / kNanosPerSecond;
  // The remainder has the sign of d, so the sum lies between -999999999 and 1999999998, and a
  // single carry or borrow restores the valid range.
  std::int64_t nsec = nsec_ + n % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++sec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  return Time(sec, static_cast<std::int32_t>(nsec), zone_);
}

Duration Time::Sub(const Time& other) const {
  // The difference needs 128 bits before it is clamped to what a Duration can hold, so distant
  // times give the largest or smallest Duration and do not wrap.
  __int128 v = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  if (v > std::numeric_limits<std::int64_t>::max()) return Duration::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return Duration::min();
  return Duration(static_cast<std::int64_t>(v));
}

std::string Time::Format(std::string_view layout) const {
  const Civil c = Fields();
  std::string out;
  out.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    // Added before the stop test, because the literal text after the last element arrives as the
    // prefix of a kNone chunk.
    out += ch.prefix;
    if (ch.std == Std::kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      // The extra + 100 keeps the result from 0 to 99 for years below zero: -1 gives 99.
      case Std::kYear: AppendInt(out, ((c.year % 100) + 100) % 100, 2); break;
      case Std::kLongYear: AppendInt(out, c.year, 4); break;
      case Std::kMonth: out += kShortMonths[static_cast<std::size_t>(c.month - 1)]; break;
      case Std::kLongMonth: out += kLongMonths[static_cast<std::size_t>(c.month - 1)]; break;
      case Std::kNumMonth: AppendInt(out, c.month, 0); break;
      case Std::kZeroMonth: AppendInt(out, c.month, 2); break;
      case Std::kWeekDay: out += kShortDays[static_cast<std::size_t>(c.weekday)]; break;
      case Std::kLongWeekDay: out += kLongDays[static_cast<std::size_t>(c.weekday)]; break;
      case Std::kDay: AppendInt(out, c.day, 0); break;
      case Std::kUnderDay:
        if (c.day < 10) out.push_back(' ');
        AppendInt(out, c.day, 0);
        break;
      case Std::kZeroDay: AppendInt(out, c.day, 2); break;
      case Std::kHour: AppendInt(out, c.hour, 2); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case Std::kHour12: AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 0); break;
      case Std::kZeroHour12: AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
      case Std::kMinute: AppendInt(out, c.minute, 0); break;
      case Std::kZeroMinute: AppendInt(out, c.minute, 2); break;
      case Std::kSecond: AppendInt(out, c.second, 0); break;
      case Std::kZeroSecond: AppendInt(out, c.second, 2); break;
      case Std::kPM: out += c.hour >= 12 ? "PM" : "AM"; break;
      case Std::kpm: out += c.hour >= 12 ? "pm" : "am"; break;
      case Std::kTZ:
        if (!abbrev_.empty()) {
          out += abbrev_;
        } else {
          // No name for this zone: write its offset.
          int zone = offset_ / 60;
          // Hours and minutes without a colon: an offset of -12600 seconds is -210 minutes and is
          // written -0330.
          out.push_back(zone < 0 ? '-' : '+');
          if (zone < 0) zone = -zone;
          AppendInt(out, zone / 60, 2);
          AppendInt(out, zone % 60, 2);
        }
        break;
      case Std::kFracSecond0:
      case Std::kFracSecond9: {
        const bool trim = ch.std == Std::kFracSecond9;
        // The 9s form leaves out the separator as well when nothing remains to be shown, while the
        // 0s form keeps its full length.
        if (trim && nsec_ == 0) break;
        std::string digits;
        AppendInt(digits, nsec_, 9);
        // Cuts and never rounds: 999999999 under ".000" gives .999, so the seconds need no carry.
        // More than nine places in the layout still yield nine.
        digits.resize(static_cast<std::size_t>(std::min(ch.frac_digits, 9)));
        if (trim) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        out.push_back(ch.frac_sep);
        out += digits;
        break;
      }
      default: {
        // Numeric zone offsets.
        if (offset_ == 0 && IsISOZoneStd(ch.std)) {
          out.push_back('Z');
          break;
        }
        int zone = offset_ / 60;
        int abs_offset = offset_;
        if (zone < 0) {
          out.push_back('-');
          zone = -zone;
          abs_offset = -abs_offset;
        } else {
          out.push_back('+');
        }
        AppendInt(out, zone / 60, 2);
        const bool colon = ch.std == Std::kISO8601ColonTZ || ch.std == Std::kNumColonTZ ||
                           ch.std == Std::kISO8601ColonSecondsTZ || ch.std == Std::kNumColonSecondsTZ;
        if (colon) out.push_back(':');
        if (ch.std != Std::kNumShortTZ && ch.std != Std::kISO8601ShortTZ) AppendInt(out, zone % 60, 2);
        if (ch.std == Std::kISO8601SecondsTZ || ch.std == Std::kNumSecondsTZ ||
            ch.std == Std::kNumColonSecondsTZ || ch.std == Std::kISO8601ColonSecondsTZ) {
          if (colon) out.push_back(':');
          AppendInt(out, abs_offset % 60, 2);
        }
        break;
      }
    }
  }
  return out;
}

std::string FormatEventTime(const Time& t) { return t.Format(kEventLayout); }

// ---------------------------------------------------------------------------
// Parsing

namespace {

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int* n) {
  // *n and s change only on success. When not fixed, "7:30" yields 7 and leaves ":30", while "12"
  // takes both digits.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    *n = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  *n = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Matches the layout's literal text; a blank matches one or more blanks.
bool Skip(std::string_view& value, std::string_view prefix) {
  // Removes what it matches from value, even when it fails later on, so the caller's error shows
  // the text from the mismatch onward.
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      // An empty value passes: a trailing blank in the layout matches the end of the text.
      if (!value.empty() && value[0] != ' ') return false;
      while (!prefix.empty() && prefix[0] == ' ') prefix.remove_prefix(1);
      while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

template <std::size_t N>
int Lookup(const std::array<const char*, N>& names, std::string_view& value) {
  // Compares without regard to ASCII case and returns the index from 0, or -1 with value
  // untouched. In none of the tables is one name the start of another, so the first match is the
  // only one.
  for (std::size_t i = 0; i < N; ++i) {
    std::string_view name = names[i];
    if (value.size() >= name.size() && EqualFold(value.substr(0, name.size()), name)) {
      value.remove_prefix(name.size());
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Length of a zone abbreviation at the start of value, or 0.
std::size_t ZoneNameLength(std::string_view value) {
  if (value.size() < 3) return 0;
  // These two contain a lower-case letter and would fail the count of capitals below.
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  // GMT may carry a sign and one or two digits: "GMT" gives 3, "GMT+3" gives 5 and "GMT-11" gives
  // 6.
  if (value.substr(0, 3) == "GMT") {
    std::size_t n = 3;
    if (n < value.size() && (value[n] == '+' || value[n] == '-') && IsDigitAt(value, n + 1)) {
      n += 2;
      if (IsDigitAt(value, n)) ++n;
    }
    return n;
  }
  // Some zones have a number for a name, such as "+03"; the sign and up to two digits belong to
  // it.
  if (value[0] == '+' || value[0] == '-') {
    if (!IsDigitAt(value, 1)) return 0;
    return IsDigitAt(value, 2) ? 3 : 2;
  }
  // Counting goes up to 6 so that a longer run of capitals is seen as too long and not cut to a
  // shorter name. Four letters need a final T (CEST) or must be WITA, and five need a final T.
  std::size_t upper = 0;
  while (upper < 6 && upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    case 4: return value[3] == 'T' || value.substr(0, 4) == "WITA" ? 4 : 0;
    case 5: return value[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

// A fraction ".ddd" or ",ddd" of nbytes bytes (separator included); digits
// beyond nanoseconds are dropped.
bool ParseNanoseconds(std::string_view value, std::size_t nbytes, int* nsec) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  std::int64_t ns = 0;
  std::size_t digits = 0;
  for (std::size_t i = 1; i < nbytes; ++i) {
    // Also catches an nbytes beyond the end of value, since IsDigitAt is false there.
    if (!IsDigitAt(value, i)) return false;
    if (digits < 9) {
      ns = ns * 10 + (value[i] - '0');
      ++digits;
    }
  }
  // Scales short fractions up to nanoseconds: ".25" gives 25 after two digits, and seven more
  // steps make it 250000000.
  for (; digits < 9; ++digits) ns *= 10;
  *nsec = static_cast<int>(ns);
  return true;
}

// Takes the complete layout and text for context, and after them the two pieces that did not
// match.
Error CannotParse(std::string_view layout, std::string_view value, std::string_view value_elem,
                  std::string_view layout_elem) {
  return Error::New("parsing time " + QuoteT(value) + " as " + QuoteT(layout) + ": cannot parse " +
                    QuoteT(value_elem) + " as " + QuoteT(layout_elem));
}

Error ParseMessage(std::string_view value, std::string_view message) {
  return Error::New("parsing time " + QuoteT(value) + std::string(message));
}

}  // namespace

// Text without any zone information is read as local time.
Result<Time> ParseTime(std::string_view layout, std::string_view text) {
  return ParseTimeIn(layout, text, Zone::Local());
}

// Walks the layout and the text side by side, storing fields as they come, then builds the Time.
// The zone in deflt applies when the text names none, and it is preferred when it agrees with the
// offset or abbreviation in the text.
Result<Time> ParseTimeIn(std::string_view layout, std::string_view text, const Zone& deflt) {
  const std::string_view alayout = layout;
  const std::string_view avalue = text;
  std::string_view value = text;
  // Month and day start at -1 so that "not in the layout" can be told from a 0 in the text: the
  // first becomes 1 at the end, the second is an error.
  int year = 0, month = -1, day = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pm_set = false, am_set = false, utc = false, have_offset = false;
  int zone_offset = 0;
  std::string zone_name;

  for (;;) {
    Chunk ch = NextChunk(layout);
    if (!Skip(value, ch.prefix)) return CannotParse(alayout, avalue, value, ch.prefix);
    // The layout is used up, so the text has to be as well.
    if (ch.std == Std::kNone) {
      if (!value.empty()) return ParseMessage(avalue, ": extra text: " + QuoteT(value));
      break;
    }
    layout = ch.suffix;
    // Keeps the text as it was before this element, because a failing case may already have
    // consumed part of it.
    const std::string_view hold = value;
    const char* range_error = nullptr;
    bool ok = true;
    switch (ch.std) {
      case Std::kYear:
        ok = IsDigitAt(value, 0) && IsDigitAt(value, 1);
        if (ok) {
          year = (value[0] - '0') * 10 + (value[1] - '0');
          // Two-digit years cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
          year += year >= 69 ? 1900 : 2000;
          value.remove_prefix(2);
        }
        break;
      case Std::kLongYear:
        ok = IsDigitAt(value, 0) && IsDigitAt(value, 1) && IsDigitAt(value, 2) && IsDigitAt(value, 3);
        if (ok) {
          year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
          value.remove_prefix(4);
        }
        break;
      case Std::kMonth:
      case Std::kLongMonth: {
        int m = ch.std == Std::kMonth ? Lookup(kShortMonths, value) : Lookup(kLongMonths, value);
        ok = m >= 0;
        // Lookup counts from 0. On a failed lookup this sets 0, but the error return below comes
        // before any use.
        month = m + 1;
        break;
      }
      case Std::kNumMonth:
      case Std::kZeroMonth:
        ok = GetNum(value, ch.std == Std::kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) range_error = "month";
        break;
      case Std::kWeekDay:
        ok = Lookup(kShortDays, value) >= 0;  // checked, otherwise ignored
        break;
      case Std::kLongWeekDay:
        ok = Lookup(kLongDays, value) >= 0;
        break;
      case Std::kDay:
      case Std::kUnderDay:
      case Std::kZeroDay:
        // Takes the blank that Format writes in front of a one-digit day, so " 5" reads as 5.
        if (ch.std == Std::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, ch.std == Std::kZeroDay, &day);
        break;
      case Std::kHour:
        ok = GetNum(value, false, &hour);
        if (ok && hour >= 24) range_error = "hour";
        break;
      case Std::kHour12:
      case Std::kZeroHour12:
        ok = GetNum(value, ch.std == Std::kZeroHour12, &hour);
        if (ok && hour > 12) range_error = "hour";
        break;
      case Std::kMinute:
      case Std::kZeroMinute:
        ok = GetNum(value, ch.std == Std::kZeroMinute, &min);
        if (ok && min >= 60) range_error = "minute";
        break;
      case Std::kSecond:
      case Std::kZeroSecond: {
        ok = GetNum(value, ch.std == Std::kZeroSecond, &sec);
        if (!ok) break;
        if (sec >= 60) {
          range_error = "second";
          break;
        }
        // A fraction after the seconds is read even when the layout has
        // none there.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          Std next = NextChunk(layout).std;
          // The layout has its own fraction element next, so the digits are left for it; reading
          // them here would leave that element nothing to match.
          if (next == Std::kFracSecond0 || next == Std::kFracSecond9) break;
          std::size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanoseconds(value, n, &nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kPM:
      case Std::kpm: {
        ok = value.size() >= 2;
        if (!ok) break;
        std::string_view p = value.substr(0, 2);
        const bool upper = ch.std == Std::kPM;
        // Only recorded here, since the hour may come later in the layout; it is applied after the
        // loop. The case must match the layout's.
        if (p == (upper ? "PM" : "pm")) {
          pm_set = true;
        } else if (p == (upper ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        break;
      }
      case Std::kTZ: {
        // Tested before ZoneNameLength, which would accept UTC as any three-letter name and lose
        // the fact that the offset is known.
        if (value.substr(0, 3) == "UTC") {
          utc = true;
          value.remove_prefix(3);
          break;
        }
        std::size_t n = ZoneNameLength(value);
        ok = n > 0;
        if (ok) {
          zone_name = std::string(value.substr(0, n));
          value.remove_prefix(n);
        }
        break;
      }
      case Std::kFracSecond0: {
        // The separator plus exactly as many digits as the layout shows: ".000" needs four bytes.
        const std::size_t ndigit = 1 + static_cast<std::size_t>(ch.frac_digits);
        ok = value.size() >= ndigit && ParseNanoseconds(value, ndigit, &nsec);
        if (ok) value.remove_prefix(ndigit);
        break;
      }
      case Std::kFracSecond9: {
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;  // omitted
        std::size_t n = 1;
        while (IsDigitAt(value, n)) ++n;
        ok = ParseNanoseconds(value, n, &nsec);
        value.remove_prefix(n);
        break;
      }
      default: {
        // Numeric zone offsets.
        if (IsISOZoneStd(ch.std) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          utc = true;
          break;
        }
        // The cases below only check the length and the colons and cut the pieces out; digits and
        // sign are checked together afterwards. Seconds stay "00" unless the form has them.
        std::string_view sign, hh, mm, ss = "00";
        auto need = [&](std::size_t n) { return value.size() >= n; };
        switch (ch.std) {
          case Std::kISO8601ColonTZ:
          case Std::kNumColonTZ:
            ok = need(6) && value[3] == ':';
            if (ok) sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), value.remove_prefix(6);
            break;
          case Std::kNumShortTZ:
          case Std::kISO8601ShortTZ:
            ok = need(3);
            if (ok) sign = value.substr(0, 1), hh = value.substr(1, 2), mm = "00", value.remove_prefix(3);
            break;
          case Std::kISO8601ColonSecondsTZ:
          case Std::kNumColonSecondsTZ:
            ok = need(9) && value[3] == ':' && value[6] == ':';
            if (ok) {
              sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(4, 2), ss = value.substr(7, 2);
              value.remove_prefix(9);
            }
            break;
          case Std::kISO8601SecondsTZ:
          case Std::kNumSecondsTZ:
            ok = need(7);
            if (ok) {
              sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), ss = value.substr(5, 2);
              value.remove_prefix(7);
            }
            break;
          default:
            ok = need(5);
            if (ok) sign = value.substr(0, 1), hh = value.substr(1, 2), mm = value.substr(3, 2), value.remove_prefix(5);
            break;
        }
        if (!ok) break;
        int h = 0, m = 0, s = 0;
        ok = GetNum(hh, true, &h) && GetNum(mm, true, &m) && GetNum(ss, true, &s) && (sign == "+" || sign == "-");
        if (!ok) break;
        // Offsets of 24 hours or 60 minutes do occur in the wild.
        if (h > 24) range_error = "time zone offset hour";
        if (m > 60) range_error = "time zone offset minute";
        if (s > 60) range_error = "time zone offset second";
        // "-0730" gives (7 * 60 + 30) * 60 = 27000 seconds, then -27000.
        zone_offset = ((h * 60 + m) * 60 + s) * (sign == "-" ? -1 : 1);
        have_offset = true;
        break;
      }
    }
    // Tested before ok, so a well-formed number outside its range gets the more exact message.
    if (range_error != nullptr) return ParseMessage(avalue, std::string(": ") + range_error + " out of range");
    if (!ok) return CannotParse(alayout, avalue, hold, ch.text);
  }

  // 3 PM becomes 15 and 12 PM stays 12, while 12 AM becomes 0.
  if (pm_set && hour < 12) {
    hour += 12;
  } else if (am_set && hour == 12) {
    hour = 0;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Possible only now, because the day may come before the month or year that decides how long the
  // month is.
  if (day < 1 || day > DaysIn(month, year)) return ParseMessage(avalue, ": day out of range");

  // A UTC mark wins over an offset or an abbreviation found elsewhere in the text.
  if (utc) return Time::FromDate(year, month, day, hour, min, sec, nsec, Zone::UTC());
  if (have_offset) {
    // Reads the fields as if they were UTC and then takes the offset away: 12:00 +0200 becomes
    // 10:00 UTC.
    Time t = Time::FromDate(year, month, day, hour, min, sec, nsec, Zone::UTC()).Add(std::chrono::seconds(-zone_offset));
    std::string abbrev;
    // When the default zone has this very offset at that instant, and no other abbreviation was
    // given, the result is placed in it, so later conversions follow its rules. Otherwise a fixed
    // zone keeps the offset from the text.
    if (deflt.OffsetAt(t.Unix(), &abbrev) == zone_offset && (zone_name.empty() || abbrev == zone_name)) {
      return t.In(deflt);
    }
    return t.In(Zone::Fixed(zone_name, zone_offset));
  }
  if (!zone_name.empty()) {
    // An abbreviation: the default zone's own when it uses that name at
    // this time, else a zone of that name (GMT+h carries its hours).
    Time t = Time::FromDate(year, month, day, hour, min, sec, nsec, deflt);
    if (t.ZoneAbbrev() == zone_name) return t;
    int offset = 0;
    if (zone_name.size() > 3 && zone_name.compare(0, 3, "GMT") == 0) {
      // The sign is part of the number: "GMT+3" leaves "+3", hence 10800 seconds. ZoneNameLength
      // allows two digits at most, so the conversion cannot overflow.
      offset = std::stoi(zone_name.substr(3)) * 3600;
    }
    // An abbreviation that is neither GMT with hours nor known to the default zone keeps offset 0:
    // the clock time is taken as UTC and only the name is carried along.
    Time u = Time::FromDate(year, month, day, hour, min, sec, nsec, Zone::UTC()).Add(std::chrono::seconds(-offset));
    return u.In(Zone::Fixed(zone_name, offset));
  }
  return Time::FromDate(year, month, day, hour, min, sec, nsec, deflt);
}

}  // namespace core
