// The information page: what the running agent is, how it is set up, the
// host it runs on and its statistics.
#pragma once

#include "xm/console/xmhttpfacts.h"
#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui info".
void displayInfo(PageCtx& c);
// The page over given facts.
void writeInfo(PageCtx& c, const AgentFacts& f);

}  // namespace xm
