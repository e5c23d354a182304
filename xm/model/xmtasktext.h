// Readers of the texts that task records carry: the environment attribute,
// task names, decimal integers, and the ASCII-space rule of the task-list
// forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/core/result.h"

namespace xm {

// Reads "NAME=value;OTHER=value" text: names and values trimmed of blanks, a
// later value of a name replacing an earlier one, text before the first name
// kept under the empty name. No table at all when the text has nothing but
// ";" characters (or is empty).
std::optional<std::map<std::string, std::string>> parseEnvStr(std::string_view text);

// One of the six ASCII spaces " \t\n\v\f\r".
inline bool isAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
// `s` without leading and trailing ASCII spaces.
inline std::string_view trimAsciiSpace(std::string_view s) {
  while (!s.empty() && isAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Reads a decimal integer with an optional "+" or "-" (not both) into `out`:
// std::errc() on success, else result_out_of_range or invalid_argument.
std::errc parseDecimal(std::string_view text, std::int64_t& out);

// A letter or "_" followed by 1 to 32 letters, digits or "_".
bool IsZolName(std::string_view name);

// Checks a name from outside that becomes one element of a path or one
// segment of a Consul key (a task name, the agent's -name): refused when
// empty, "." or "..", or holding "/" or NUL, with the error
//   invalid name "<name>": a name is one path element (no "/", NUL, "." or "..")
core::Result<void> checkPathName(std::string_view name);

}  // namespace xm
