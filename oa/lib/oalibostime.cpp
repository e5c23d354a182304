// The time procs: date, time, clock and difftime, over a civil calendar
// whose years are 64-bit.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/core/timefmt.h"
#include "oa/lib/oalibos.h"
#include "oa/value/oautil.h"

namespace oa {

namespace {

using i128 = __int128;

constexpr std::int64_t kSecondsPerDay = 86400;

// The instant clock counts from: the program's start.
const std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();

i128 floorDiv(i128 a, i128 b) {
  const i128 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12).
i128 daysFromCivil(i128 y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const i128 era = floorDiv(y, 400);
  const i128 yoe = y - era * 400;
  const i128 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const i128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(i128 z, i128* y, int* m, int* d) {
  z += 719468;
  const i128 era = floorDiv(z, 146097);
  const i128 doe = z - era * 146097;
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const i128 mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

bool fitsInt64(i128 v) {
  return v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max();
}

// A date field of the list: a num truncated, else the default.
std::int64_t dateField(const LOAList* list, std::string_view key, std::int64_t def) {
  const auto [x, isNum] = list->RawGetString(key).assertFloat64();
  return isNum ? LNumberToInt(x) : def;
}

}  // namespace

CivilTime civilFromUnix(std::int64_t unixSec, int offset) {
  const i128 local = static_cast<i128>(unixSec) + offset;
  const i128 days = floorDiv(local, kSecondsPerDay);
  const auto secs = static_cast<int>(local - days * kSecondsPerDay);
  CivilTime c;
  i128 year = 0;
  civilFromDays(days, &year, &c.month, &c.day);
  c.year = static_cast<std::int64_t>(year);
  c.hour = secs / 3600;
  c.min = secs / 60 % 60;
  c.sec = secs % 60;
  c.weekday = static_cast<int>(days - floorDiv(days + 4, 7) * 7 + 4);  // 1970-01-01 was a Thursday
  return c;
}

double unixFromCivil(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                     std::int64_t min, std::int64_t sec, const core::Zone& zone) {
  // The month carries into the year; everything else counts as seconds
  // from the first of that month.
  const i128 m0 = static_cast<i128>(month) - 1;
  const i128 y = static_cast<i128>(year) + floorDiv(m0, 12);
  const int m = static_cast<int>(m0 - floorDiv(m0, 12) * 12) + 1;
  const i128 days = daysFromCivil(y, m, 1) + (static_cast<i128>(day) - 1);
  const i128 wall = days * kSecondsPerDay + static_cast<i128>(hour) * 3600 + static_cast<i128>(min) * 60 + sec;
  // The offset at the wall clock read as UTC is a first guess; when the
  // instant it gives has another offset (a change of offset lies between),
  // that other one is taken.
  int offset = 0;
  if (fitsInt64(wall)) {
    offset = zone.OffsetAt(static_cast<std::int64_t>(wall));
    if (offset != 0 && fitsInt64(wall - offset)) {
      const int atGuess = zone.OffsetAt(static_cast<std::int64_t>(wall - offset));
      if (atGuess != offset) offset = atGuess;
    }
  }
  return static_cast<double>(wall - offset);
}

int osDate(LState& L) {
  std::string_view format = "%c";
  bool utc = false;
  core::Time t = core::Time::Now();
  if (GetTop(L) >= 1) {
    format = CheckString(L, 1);
    if (!format.empty() && format[0] == '!') {
      format.remove_prefix(std::min(format.find_first_not_of('!'), format.size()));
      utc = true;
    }
  }
  if (GetTop(L) >= 2) t = core::Time::FromUnix(CheckInt64(L, 2));
  t = utc ? t.UTC() : t.Local();
  if (format.substr(0, 2) == "*t") {
    const CivilTime c = civilFromUnix(t.Unix(), t.Offset());
    LOAList* list = CreateOAList(L, 0, 9);
    Push(L, LValue(list));
    setNumber(list, "year", static_cast<double>(c.year));
    setNumber(list, "month", c.month);
    setNumber(list, "day", c.day);
    setNumber(list, "hour", c.hour);
    setNumber(list, "min", c.min);
    setNumber(list, "sec", c.sec);
    setNumber(list, "weekday", c.weekday);
    setNumber(list, "yearday", 0);
    list->RawSetString("isdst", LFalse);
    return 1;
  }
  Push(L, NewString(L, strftime(t, format)));
  return 1;
}

int osTime(LState& L) {
  if (GetTop(L) == 0) {
    Push(L, LValue::Number(static_cast<double>(core::Time::Now().Unix())));
    return 1;
  }
  const LOAList* list = CheckOAList(L, 1);
  const double t = unixFromCivil(dateField(list, "year", -1), dateField(list, "month", -1),
                                 dateField(list, "day", -1), dateField(list, "hour", 12),
                                 dateField(list, "min", 0), dateField(list, "sec", 0), core::Zone::Local());
  Push(L, LValue::Number(t));
  return 1;
}

int osClock(LState& L) {
  const auto elapsed = std::chrono::steady_clock::now() - startedAt;
  Push(L, LValue::Number(std::chrono::duration<double>(elapsed).count()));
  return 1;
}

int osDiffTime(LState& L) {
  // In 128 bits: the difference of two 64-bit times need not fit in 64.
  const i128 d = static_cast<i128>(CheckInt64(L, 1)) - CheckInt64(L, 2);
  Push(L, LValue::Number(static_cast<double>(d)));
  return 1;
}

}  // namespace oa
