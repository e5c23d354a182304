// The version page: the agent's version, build date and compiler.
#pragma once

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui version".
void displayVersion(PageCtx& c);

}  // namespace xm
