#include "common/core/timefmt.h"

namespace core {

struct Time::Civil {};
Zone Zone::Local() { return Zone(); }
Zone Zone::Fixed(std::string name, int offset_sec) {
  Zone z;
  z.kind_ = Kind::kFixed;
  z.offset_ = offset_sec;
  z.name_ = std::move(name);
  return z;
}
std::string Zone::name() const { return name_; }
int Zone::OffsetAt(std::int64_t, std::string*) const { return offset_; }
Time::Time(std::int64_t sec, std::int32_t nsec, Zone zone) : sec_(sec), nsec_(nsec), zone_(std::move(zone)) {}
Time Time::Now() { return Time(); }
Time Time::FromUnix(std::int64_t sec, std::int64_t nsec) { return Time(sec, static_cast<std::int32_t>(nsec), Zone()); }
Time Time::FromUnixNano(std::int64_t nsec) { return FromUnix(0, nsec); }
Time Time::FromDate(int, int, int, int, int, int, int, const Zone& zone) { return Time(0, 0, zone); }
Time Time::In(const Zone& zone) const { return Time(sec_, nsec_, zone); }
std::int64_t Time::UnixNano() const { return sec_ * 1000000000 + nsec_; }
bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
int Time::Year() const { return 0; }
int Time::Month() const { return 0; }
int Time::Day() const { return 0; }
int Time::Hour() const { return 0; }
int Time::Minute() const { return 0; }
int Time::Second() const { return 0; }
int Time::Weekday() const { return 0; }
int Time::YearDay() const { return 0; }
Time Time::Add(Duration) const { return *this; }
Duration Time::Sub(const Time&) const { return Duration::zero(); }
std::string Time::Format(std::string_view) const { return ""; }
Result<Time> ParseTime(std::string_view, std::string_view) { return Error::New("not implemented"); }
Result<Time> ParseTimeIn(std::string_view, std::string_view, const Zone&) { return Error::New("not implemented"); }
std::string FormatEventTime(const Time& t) { return t.Format(kEventLayout); }

}  // namespace core
