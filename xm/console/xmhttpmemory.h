// The memory page: the figures of the agent's latest memory refresh.
#pragma once

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui meminfo".
void displayMemory(PageCtx& c);

}  // namespace xm
