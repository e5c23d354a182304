// Durations and their compact text form ("1h0m0s", "1m30.5s", "300ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/core/result.h"

namespace core {

// A signed 64-bit count of nanoseconds.
using Duration = std::chrono::nanoseconds;

// Hours, minutes and seconds with the unit letters, leading zero units left
// out and seconds always present, the seconds with up to nine fraction
// digits without trailing zeros: "2m0s", "1h0m0s", "1m30.5s". Under one
// second one of ms, µs or ns is used ("1.5ms", "300µs", "12ns"); zero is
// "0s"; negative durations begin with "-". Exact over the whole 64-bit range.
std::string FormatDuration(Duration d);

// Reads an optional sign and one or more decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, μs, ms, s, m, h): "1h30m",
// "90s", "0.5h", "-1.5ms". The bare number "0" is zero. Values beyond the
// 64-bit range are refused. Errors: "time: invalid duration \"x\"",
// "time: missing unit in duration \"x\"", "time: unknown unit \"u\" in
// duration \"x\"".
Result<Duration> ParseDuration(std::string_view text);

namespace detail {
// The quoting used by the time and duration error texts: double quotes,
// backslash before " and \, and \xNN for every control or non-ASCII byte.
std::string QuoteTimeText(std::string_view text);
}  // namespace detail

}  // namespace core
