// The usage page: the CPU time, memory and operations of the agent and
// its children.
#pragma once

#include <string>

#include "xm/console/xmhttpfacts.h"
#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui usage".
void displayUsage(PageCtx& c);
// The page over given facts.
void writeUsage(PageCtx& c, const AgentFacts& f);

// A CPU time in floating nanoseconds as duration text, cut to whole
// nanoseconds.
std::string cpuText(double ns);
// A share of the up time on every processor, in percent with four
// decimals; 0.0000 when there is no up time to share.
std::string busyPercent(double ns, double upTimesCpus);

}  // namespace xm
