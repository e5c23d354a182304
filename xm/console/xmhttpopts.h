// The console's options page: every option the agent shows, with its current
// value, whether the command line gave it and whether the configuration file
// may set it.
#pragma once

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui options". Text values are shown with any URI password hidden.
void displayOptions(PageCtx& c);

}  // namespace xm
