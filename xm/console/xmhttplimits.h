// The limits page: the agent's resource limits.
#pragma once

#include "xm/console/xmhttpfacts.h"
#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui limits".
void displayLimits(PageCtx& c);
// The page over given facts.
void writeLimits(PageCtx& c, const AgentFacts& f);

}  // namespace xm
