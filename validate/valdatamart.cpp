// The data-mart ETL status test.
#include <algorithm>
#include <charconv>
#include <set>

#include "common/consul/consul.h"
#include "common/core/duration.h"
#include "common/core/text.h"
#include "common/core/timefmt.h"
#include "common/translate/translate.h"
#include "validate/checks.h"

namespace validate {

using L = MessageLevel;

namespace {

// RFC 3339 with a numeric offset; a fraction after the seconds is read too,
// "Z" is not.
constexpr std::string_view kStampLayout = "2006-01-02T15:04:05-07:00";

// A run of up to ten minutes is normal, from half an hour on it is an error.
constexpr core::Duration kNormalRun = std::chrono::seconds(600);
constexpr core::Duration kLongRun = std::chrono::seconds(1800);

// Both limits belong to the outer levels: 600 seconds is still info, 601 gives warn and 1800 is
// already error.
L runLevel(core::Duration d) {
  if (d <= kNormalRun) return L::info;
  if (d >= kLongRun) return L::error;
  return L::warn;
}

// A decimal integer with an optional sign, within 64 bits.
bool parseRC(std::string_view text, std::int64_t* out) {
  // from_chars reads a minus but no plus, so a plus is removed first. Without the check for a
  // minus after it, "+-5" would pass as -5.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && digits.front() == '-') return false;
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  // The end must be reached, or "4x" would pass as 4. An empty text, a lone plus and a value
  // beyond 64 bits fail through the error code.
  return ec == std::errc() && end == digits.data() + digits.size();
}

// A line end, then one line per key below the step: four blanks, the name
// padded to the longest one, " = " and the value.
std::string stepDetails(std::string_view step, const config::Config& status) {
  // The slash keeps the step "load" from taking the keys of "load2".
  const std::string prefix = std::string(step) + "/";
  std::vector<std::pair<std::string, std::string>> rows;
  std::size_t width = 0;
  for (const auto& key : status.Keys()) {
    if (!key.starts_with(prefix)) continue;
    std::string name = key.substr(prefix.size());
    // The width is measured before the name is moved away. As it ends as the longest length, the
    // padding below cannot go under zero: with names of 6 and 9 characters, the shorter gets 3
    // blanks.
    width = std::max(width, name.size());
    rows.emplace_back(std::move(name), status.GetSafe(key, ""));
  }
  std::string text;
  for (const auto& [name, value] : rows) {
    text += "\n    " + name + std::string(width - name.size(), ' ') + " = " + value;
  }
  return text;
}

}  // namespace

// Takes the part of each key before its first slash; the set drops repeats and sorts. "dm1/a",
// "dm1/b" and "top" give just "dm1", as a key without a slash has nothing below it.
std::vector<std::string> childPaths(const std::vector<std::string>& keys) {
  std::set<std::string> names;
  for (const auto& key : keys) {
    const auto slash = key.find('/');
    if (slash != std::string::npos) names.insert(key.substr(0, slash));
  }
  return {names.begin(), names.end()};
}

// The list of data marts comes from the stored keys. Failing to read it ends the test with an
// error, while a data mart whose status cannot be read costs one warning and the loop goes on.
Result etlStatus(const Config&) {
  Result r = Result::Of(etlStatusTest());
  auto all = config::NewConsulConfig("ops/datamarts");
  if (!all) {
    r.Message(L::error, "validate.statusUnavailable", all.error());
    return r;
  }
  for (const auto& datamart : childPaths((*all)->Keys())) {
    auto enabled = consul::KVGet("config/ops/datamarts/" + datamart + "/KIV_ETL_ENABLED");
    // A flag that cannot be read counts as empty, so the data mart is still checked. Only n and
    // false, in upper or lower case, turn it off.
    const std::string flag = core::ToLower(enabled ? *enabled : std::string());
    if (flag == "n" || flag == "false") {
      r.Verbose(L::info, 0, "validate.datamartETLDisabled", datamart);
      r.Message(L::info, "validate.datamartETLDisabled", datamart);
      continue;
    }
    auto status = config::NewConsulConfig("ops/datamarts/" + datamart + "/status");
    if (!status) {
      r.Message(L::warn, "validate.datamartStatusUnavailable", datamart, status.error());
      continue;
    }
    for (const auto& step : childPaths((*status)->Keys())) checkStep(r, datamart, step, **status);
  }
  return r;
}

// Reports on two things for one step: its outcome, from the status word or else from statusRC, and
// its run time. They are judged apart, so a step with status ok that ran for 45 minutes still
// makes the result failed.
void checkStep(Result& r, std::string_view datamart, std::string_view step, const config::Config& status) {
  const std::string prefix = std::string(step) + "/";
  const std::string s = status.GetSafe(prefix + "status", "");
  const std::string rc = status.GetSafe(prefix + "statusRC", "");
  const std::string details = stepDetails(step, status);

  if (!s.empty()) {
    // The two statuses that are reported have catalog texts of their own.
    const std::string statusText = s == "error" || s == "okWithWarnings" ? translate::T("validate." + s) : s;
    if (s == "ok") {
      r.Verbose(L::info, 0, "validate.fullStepStatus", datamart, step, details);
    } else if (s == "error") {
      r.Verbose(L::error, 0, "validate.fullStepStatus", datamart, step, details);
      r.Message(L::error, "validate.stepStatus", datamart, step, statusText);
    } else if (s == "okWithWarnings") {
      r.Verbose(L::warn, 0, "validate.fullStepStatus", datamart, step, details);
      r.Message(L::warn, "validate.stepStatus", datamart, step, statusText);
    } else {
      r.Verbose(L::error, 0, "validate.datamartUnknownStatus", datamart, step, s);
    }
  } else if (!rc.empty()) {
    // Reached only without a status word. 0 is info, 1 to 4 a warning, and a negative number or 5
    // and up an error; the messages show the text as stored, not the parsed number.
    std::int64_t code = 0;
    if (!parseRC(rc, &code)) {
      r.Verbose(L::error, 0, "validate.fullStepStatus", datamart, step, details);
      r.Message(L::error, "validate.invalidRC", datamart, step, rc);
    } else if (code == 0) {
      r.Verbose(L::info, 0, "validate.fullStepStatus", datamart, step, details);
    } else if (code >= 1 && code <= 4) {
      r.Verbose(L::warn, 0, "validate.fullStepStatus", datamart, step, details);
      r.Message(L::warn, "validate.stepRC", datamart, step, rc);
    } else {
      r.Verbose(L::error, 0, "validate.fullStepStatus", datamart, step, details);
      r.Message(L::error, "validate.stepRC", datamart, step, rc);
    }
  }

  const std::string t1 = status.GetSafe(prefix + "starttime", "");
  // Without a start time there is nothing to measure, and that alone is no finding.
  if (t1.empty()) return;
  auto start = core::ParseTime(kStampLayout, t1);
  if (!start) {
    r.Message(L::warn, "validate.datamartInvalidTimestamp", datamart, step, "starttime", t1);
    return;
  }
  const std::string t2 = status.GetSafe(prefix + "endtime", "");
  if (t2.empty()) {
    // Without an end time the step is taken as still running, so its run time is counted up to
    // now.
    const core::Duration d = core::Time::Now().Sub(*start);
    const L level = runLevel(d);
    r.Message(level, "validate.etlStepRunning", datamart, step, t1, core::FormatDuration(d));
    r.Verbose(level, 0, "validate.etlStepRunning", datamart, step, t1, core::FormatDuration(d));
    return;
  }
  auto end = core::ParseTime(kStampLayout, t2);
  if (!end) {
    r.Message(L::warn, "validate.datamartInvalidTimestamp", datamart, step, "endtime", t2);
    return;
  }
  // A finished run is judged by the same limits as a running one: from 10:00 to 10:20 is 1200
  // seconds, a warning.
  const core::Duration d = end->Sub(*start);
  const L level = runLevel(d);
  r.Message(level, "validate.etlStepRun", datamart, step, t1, core::FormatDuration(d), t2);
  r.Verbose(level, 0, "validate.etlStepRun", datamart, step, t1, core::FormatDuration(d), t2);
}

}  // namespace validate
