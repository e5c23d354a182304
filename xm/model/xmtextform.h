// Number and time texts, exit-status reading, and the hexadecimal and field
// scanners of the console's pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"
#include "common/core/timefmt.h"

namespace xm {

// 1234567 -> "1,234,567"; negative values keep their sign.
std::string commaFormat(std::int64_t n);

// 0 when the process end text, without "exit status" and blanks, reads as
// the number 0; 1 otherwise.
int errorsFromStatus(std::string_view status);

// "N.A." for an unset time, the time left as duration text for a future
// one, "past" otherwise.
std::string durationUntilString(const core::Time& t);
// The same against the given present.
std::string durationUntilString(const core::Time& t, const core::Time& now);

// Two hexadecimal digits -> their byte. Errors: "Input hex string '<s>'
// length not 2", "Hex translation value outside range 0-F".
core::Result<std::uint8_t> hexToByte(std::string_view s);

// The opening tag of the console's bordered tables.
inline constexpr std::string_view kTable = "<table border=1 cellspacing=0 cellpadding=2>\n";

// Index of the first byte equal to `c`, or -1.
int pos(char c, std::string_view s);

// The maximal runs of bytes none of which is in `seps` (core::Fields).
std::vector<std::string> scanAll(std::string_view s, std::string_view seps);

}  // namespace xm
