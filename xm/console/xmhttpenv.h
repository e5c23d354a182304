// The environment page: the agent's environment, secrets masked.
#pragma once

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui env".
void displayEnv(PageCtx& c);

}  // namespace xm
