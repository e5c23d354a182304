#include "xm/model/xmtime.h"

#include <array>
#include <string>

#include "xm/os/xmutil.h"

namespace xm {

namespace {

// The accepted task-time layouts, tried in this order. An hour reads one or
// two digits, a day an optional blank and one or two; seconds may carry a
// fraction of up to nine digits.
constexpr std::array<std::string_view, 26> kTimeLayouts = {
    "15:04:05",
    "15:04:05Z07:00",
    "15:04",
    "15:04Z07:00",
    "_2T15:04:05",
    "_2T15:04:05Z07:00",
    "_2T15:04",
    "_2T15:04Z07:00",
    "_2T15",
    "_2T15Z07",
    "01-02T15:04:05",
    "01-02T15:04:05Z07:00",
    "01-02T15:04",
    "01-02T15:04Z07:00",
    "01-02T15",
    "01-02T15Z07:00",
    "01-02",
    "01-02Z07:00",
    "2006-01-02T15:04:05",
    "2006-01-02T15:04:05Z07:00",
    "2006-01-02T15:04",
    "2006-01-02T15:04Z07:00",
    "2006-01-02T15",
    "2006-01-02T15Z07:00",
    "2006-01-02",
    "2006-01-02Z07:00",
};

std::string removeQuotes(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '"') s.push_back(c);
  return s;
}

// "Z" for UTC, nothing for local time, else the offset.
std::string zoneSuffix(const core::Time& t) {
  if (t.zone().is_utc()) return "Z";
  if (t.zone().is_local()) return "";
  return t.Format("-07:00");
}

// Offsets are written in whole minutes, but a zone's offset in year 0 (its
// local mean time) may have seconds: an offset that is the local one cut to
// minutes was written for local time and reads back as local time.
core::Time keepLocal(const core::Time& t) {
  if (t.zone().is_local() || t.zone().is_utc()) return t;
  core::Time local = core::Time::FromDate(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(),
                                          t.Nanosecond(), core::Zone::Local());
  int lo = local.Offset();
  return lo % 60 != 0 && lo / 60 * 60 == t.Offset() ? local : t;
}

}  // namespace

core::Result<core::Time> parseTimes(std::string_view text) {
  // A fraction of the second has one to nine digits.
  auto point = text.find('.');
  if (point != std::string_view::npos) {
    std::size_t end = point + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end - point - 1 > 9)
      return core::Error::New("parsing time " + core::detail::QuoteTimeText(text) +
                              ": fraction of more than nine digits");
  }
  core::Error last;
  for (std::string_view layout : kTimeLayouts) {
    auto t = core::ParseTimeIn(layout, text, core::Zone::Local());
    if (t) return keepLocal(*t);
    last = t.error();
  }
  return last;
}

// --- TaskTime ------------------------------------------------------------

core::Result<void> TaskTime::parse(std::string_view text) {
  if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
    auto d = core::ParseDuration(text);
    if (!d) return d.error();
    SetDuration(*d);
    return core::Ok();
  }
  auto t = parseTimes(text);
  if (!t) return t.error();
  SetTime(*t);
  return core::Ok();
}

void TaskTime::SetString(std::string_view text) { (void)parse(removeQuotes(text)); }

core::Result<void> TaskTime::ParseString(std::string_view text) { return parse(removeQuotes(text)); }

// The text form keeps what the value holds, in a form the layouts read back:
// a time of day shows month and day when they are not January 1 and seconds
// when they are not zero; the zone is written unless it is local.
std::string TaskTime::String() const {
  if (IsDuration()) return core::FormatDuration(dur_);
  if (!isTimeOfDay(tim_)) return tim_.Format("2006-01-02T15:04:05.999999999") + zoneSuffix(tim_);
  std::string s;
  if (tim_.Month() != 1 || tim_.Day() != 1) s = tim_.Format("01-02T");
  s += tim_.Format("15:04");
  if (tim_.Second() != 0 || tim_.Nanosecond() != 0) s += tim_.Format(":05.999999999");
  return s + zoneSuffix(tim_);
}

std::string TaskTime::MarshalXML() const {
  if (IsDuration()) return core::FormatDuration(dur_);
  return tim_.Format("2006-01-02T15:04:05.999999999") + (tim_.zone().is_utc() ? "Z" : tim_.Format("-07:00"));
}

std::string TaskTime::MarshalJSON() const { return "\"" + MarshalXML() + "\""; }

core::Result<void> TaskTime::UnmarshalJSON(std::string_view raw) { return parse(removeQuotes(raw)); }

core::Result<void> TaskTime::UnmarshalXML(std::string_view text) { return parse(text); }

// --- TaskDuration --------------------------------------------------------

std::string TaskDuration::String() const { return core::FormatDuration(d_); }

std::string TaskDuration::MarshalJSON() const { return "\"" + String() + "\""; }

core::Result<void> TaskDuration::ParseString(std::string_view text) {
  auto d = core::ParseDuration(text);
  if (!d) return d.error();
  d_ = *d;
  return core::Ok();
}

core::Result<void> TaskDuration::UnmarshalJSON(std::string_view raw) { return ParseString(removeQuotes(raw)); }

core::Result<void> TaskDuration::UnmarshalXML(std::string_view text) { return ParseString(text); }

}  // namespace xm
