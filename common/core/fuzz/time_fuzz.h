// One input of the duration and time parsers' fuzz target, shared with its
// corpus replay.
#pragma once

#include <string>
#include <string_view>

#include "common/core/duration.h"
#include "common/core/timefmt.h"

namespace core::fuzz {

// The whole input as a duration; the first line as a layout and the rest as
// a time (or, without a line end, the input under a few fixed layouts).
inline void TimeOne(std::string_view in) {
  if (auto d = ParseDuration(in)) (void)FormatDuration(*d);
  std::size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    std::string_view layout = in.substr(0, nl);
    if (auto t = ParseTime(layout, in.substr(nl + 1))) {
      (void)t->Format(layout);
      (void)t->Format(kRFC3339Nano);
    }
    return;
  }
  for (std::string_view layout : {kRFC3339, kRFC3339Nano, kEventLayout}) {
    if (auto t = ParseTime(layout, in)) (void)t->Format(kEventLayout);
  }
}

}  // namespace core::fuzz
