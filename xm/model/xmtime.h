// Task times and durations: the `frequency` and `maxRunTime` attributes of a
// task record, with the one text form that every task-list form uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/core/duration.h"
#include "common/core/result.h"
#include "common/core/timefmt.h"

namespace xm {

// Tries the 26 task-time layouts in order against the whole text; a text
// without a zone is read in local time. The error is that of the last layout.
core::Result<core::Time> parseTimes(std::string_view text);

// A task's frequency: a duration (the period of periodic run types) or a
// point in time (time-bound run types). Exactly one is in use: without a
// point in time the value is the duration.
class TaskTime {
 public:
  TaskTime() = default;

  // Sets the value from text; a text no rule accepts leaves it unchanged.
  void SetString(std::string_view text);
  // The same, returning the reader's error (the value is then unchanged).
  core::Result<void> ParseString(std::string_view text);
  void SetTime(const core::Time& t) { dur_ = core::Duration::zero(); tim_ = t; }
  void SetDuration(core::Duration d) { dur_ = d; tim_ = core::Time(); }

  core::Duration Duration() const { return dur_; }
  // The point in time; the zero time for a duration.
  core::Time Time() const { return tim_; }
  bool IsDuration() const { return tim_.IsZero(); }

  // The text form: duration text; a date and time; or a time of day.
  std::string String() const;
  // The JSON form: a JSON string; a point in time always as full date and
  // time with its zone.
  std::string MarshalJSON() const;
  // Reads the raw JSON value (quotes are removed wherever they stand).
  core::Result<void> UnmarshalJSON(std::string_view raw);
  // The XML element content (same text as the JSON form, without quotes).
  std::string MarshalXML() const;
  // Reads the element's text as it stands.
  core::Result<void> UnmarshalXML(std::string_view text);

  bool operator==(const TaskTime&) const = default;

 private:
  core::Result<void> parse(std::string_view text);

  core::Duration dur_{0};
  core::Time tim_;  // the zero time when the value is a duration
};

// A task's run-time limit; zero or less means no limit.
class TaskDuration {
 public:
  TaskDuration() = default;
  explicit TaskDuration(core::Duration d) : d_(d) {}

  core::Duration Duration() const { return d_; }
  std::string String() const;
  std::string MarshalJSON() const;
  core::Result<void> UnmarshalJSON(std::string_view raw);
  std::string MarshalXML() const { return String(); }
  core::Result<void> UnmarshalXML(std::string_view text);
  // Reads duration text (also the bare 0); the value is unchanged on error.
  core::Result<void> ParseString(std::string_view text);

  bool operator==(const TaskDuration&) const = default;

 private:
  core::Duration d_{0};
};

}  // namespace xm
