// The operating-system procs of the flat global namespace: the process and
// its environment, the working directory, files by name, the current user,
// child commands through /bin/sh, identifiers, the script's own arguments
// (oalibos.cpp); time and dates (oalibostime.cpp); file and file-system
// status (oaos_linux_amd64.cpp). They keep no state between calls but the
// start instant that clock counts from.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/core/timefmt.h"
#include "oa/api/oalibaux.h"

namespace oa {

// The rows of the operating-system family (with time, stat and statfs).
LibProcs osLibProcs();

// The script words as one text for a shell: a word of letters, digits and
// "_@%+=:,./-" only stays as it is; any other, the empty word included, is
// put in single quotes, a single quote in it written as '\''. The words
// are joined by single blanks.
std::string shellQuoteWords(std::span<const std::string> words);

// ---- the civil calendar, with 64-bit years ----

// The wall clock of a moment.
struct CivilTime {
  std::int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int min = 0;
  int sec = 0;
  int weekday = 4;  // 0 = Sunday
};

// The wall clock at Unix second `unixSec` in a zone `offset` seconds east of
// UTC; any 64-bit second.
CivilTime civilFromUnix(std::int64_t unixSec, int offset);

// The Unix seconds of the wall clock year-month-day hour:min:sec in the
// zone. Values outside their ranges carry into the next larger field
// (month 13 is January of the next year, day 0 the last day of the month
// before, negative values borrow). The result is exact up to the double's
// precision for every 64-bit field; the zone's offset is its offset at
// that moment, none where the C library cannot tell it.
double unixFromCivil(std::int64_t year, std::int64_t month, std::int64_t day, std::int64_t hour,
                     std::int64_t min, std::int64_t sec, const core::Zone& zone);

// ---- file systems ----

// The name of a file-system type number ("TMPFS", "PROC", "EXT2", ...), or
// "Unknown file system".
std::string_view fileSystemType(std::uint64_t type);

// Sets list[key] to the number x without metamethods (the records of date
// and stat).
inline void setNumber(LOAList* list, std::string_view key, double x) { list->RawSetString(key, LValue::Number(x)); }

// The procs that live in oalibostime.cpp and oaos_linux_amd64.cpp.
int osClock(LState& L);
int osDate(LState& L);
int osDiffTime(LState& L);
int osTime(LState& L);
int osStat(LState& L);
int osStatfs(LState& L);

}  // namespace oa
