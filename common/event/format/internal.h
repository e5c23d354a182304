// Helpers shared by the formatter sources of this package.
#pragma once

#include <string>
#include <string_view>

#include "common/event/event.h"

namespace event::format {

// { "error": "<text>" } with the text unescaped.
std::string JSONErrorForm(std::string_view text);
// The payload's JSON, compact or indented; the JSON error form on failure.
std::string PayloadJSON(const ZOLEventPayload& p, bool pretty);
// Millisecond layout with a numeric offset: 2018-03-02T15:10:57.123-05:00.
inline constexpr std::string_view kMillisLayout = "2006-01-02T15:04:05.000-07:00";

}  // namespace event::format
