// The agent's name and version, and the task-list format it writes: the one
// place every banner, listing and file head takes them from.
#pragma once

#include <string_view>

namespace xm {

inline constexpr std::string_view kProgramName = "zol-ops-agent";
inline constexpr std::string_view kProgramVersion = "1.3.104";
inline constexpr std::string_view kTaskListVersion = "1";
// The component name of the agent's log records.
inline constexpr std::string_view kLogComponent = "XMA";

}  // namespace xm
