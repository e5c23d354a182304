// What the agent pages read from the process and the system besides the
// manager record, gathered for one request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/timefmt.h"
#include "xm/os/xmrusage.h"

namespace xm {

struct AgentFacts {
  std::string hostName;       // this host's name, taken at start
  std::string ipAddress;      // the first IPv4 address of the name; "" when it does not resolve
  std::string workingDir;     // "" when it cannot be determined
  std::string configFile;     // "" when none was read
  std::string userName;       // of the account the agent runs as
  core::Time startTime;       // of the agent
  std::int64_t pid = 0;
  std::int64_t envCount = 0;  // entries of the agent's environment
  std::int64_t threads = 0;   // threads of the process now
  std::optional<Rusage> self;      // none when the read failed
  std::optional<Rusage> children;  // ended and waited-for children
  // The resources whose limit could be read, by Linux resource number.
  std::vector<std::pair<int, Rlimit>> limits;
  // LgRecs, LgCalls, LgCallsInfo, LgCallsInfoDel, LgCallsWarn, LgCallsError,
  // LgCallsDebug, LgCallsDebugDel, LgBufRecs, LgBufBytes.
  std::array<std::int64_t, 10> log{};
};

// The facts of this process now.
AgentFacts gatherAgentFacts();
// Only the start time and the resource usage of the process and its children.
void gatherUsage(AgentFacts& f);
// Only the limits of kLimits.
void gatherLimits(AgentFacts& f);

// The seven limits the limits page shows, in its order, with their labels.
struct LimitRow {
  int resource;
  std::string_view label;
};
inline constexpr LimitRow kLimits[] = {
    {9, "<b>RLIMIT_AS:     </b>Process virtual memory size (B)"},
    {4, "<b>RLIMIT_CORE:   </b>Core file size (B)"},
    {0, "<b>RLIMIT_CPU:    </b>CPU time (s)"},
    {2, "<b>RLIMIT_DATA:   </b>Process data segment (B)"},
    {1, "<b>RLIMIT_FSIZE:  </b>File size (B)"},
    {7, "<b>RLIMIT_NOFILE: </b>File descriptor number plus one"},
    {3, "<b>RLIMIT_STACK:  </b>Size of stack segment (B)"},
};

}  // namespace xm
