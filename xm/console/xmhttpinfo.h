// The console's agent information pages: what the running agent is and what
// it uses (information, memory, usage and limits). They only read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/timefmt.h"
#include "xm/console/xmhttputil.h"
#include "xm/os/xmrusage.h"

namespace xm {

// What the pages read from the process and the system besides the manager
// record, gathered for one request.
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

// "/ui info", "/ui meminfo", "/ui usage", "/ui limits".
void displayInfo(PageCtx& c);
void displayMemory(PageCtx& c);
void displayUsage(PageCtx& c);
void displayLimits(PageCtx& c);

// The pages over given facts.
void writeInfo(PageCtx& c, const AgentFacts& f);
void writeUsage(PageCtx& c, const AgentFacts& f);
void writeLimits(PageCtx& c, const AgentFacts& f);

}  // namespace xm
