// The console's help page: the fixed help text of the agent and one line per
// option of its option table, built afresh for every request.
#pragma once

#include <string>

#include "common/core/options.h"
#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui help" and the frame's Help button. With -verbose each option line
// shows the option's current value too.
void displayHelp(PageCtx& c);

// Appends the option's line to `out`; options whose name begins with "X"
// are skipped. A default that reads as the integer -1 counts as no default.
// Current values are shown with any URI password hidden.
void HttpHelpFlag(const core::Flag& f, bool verbose, std::string& out);

}  // namespace xm
