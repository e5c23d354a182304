// Small helpers of the agent: interruptible sleeps, the environment-text
// reader, the task-name check, the command directory, the login name and
// whole-file reads and writes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/core/channel.h"
#include "common/core/duration.h"
#include "common/core/result.h"

namespace xm {

// Sleeps for `d`, or until `wake` is woken by ctlWake, whichever comes first.
// Returns at once under -Xnowait; without a channel it is a plain sleep.
void ctlSleep(core::Duration d, const core::WakeChan& wake);
// Wakes, without blocking, a thread sleeping on `wake` in ctlSleep; with no
// sleeper or no channel it has no effect, and later sleeps are not shortened.
void ctlWake(const core::WakeChan& wake);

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

// The directory of the programs the agent starts: -path, else the working
// directory, else "@@@error@@@".
std::string getExePath();

// The login name of the user running the agent; the numeric user id when
// the user database has no entry for it.
std::string currentLoginName();

// The whole content of the file, or its first `maxBytes` bytes. `openFlags`
// are added to O_RDONLY | O_CLOEXEC. Errors: "open <path>: ..." or
// "read <path>: ...".
core::Result<std::string> readWholeFile(const std::string& path, int openFlags = 0,
                                        std::size_t maxBytes = std::string::npos);

// Writes all of `data` to `fd`, going on after interrupted and short writes.
// Returns 0, or the errno value of the failure (EIO for a write that wrote
// nothing).
int writeFull(int fd, std::string_view data);

}  // namespace xm
