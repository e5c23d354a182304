// The log page: the agent's recent log history.
#pragma once

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui log".
void displayLog(PageCtx& c);

}  // namespace xm
