// The piped run: one run cycle of a task whose collector's standard output
// streams through a pipe straight into its publisher's standard input. Both
// processes run at once under one time limit; the agent never holds the
// payload, so it neither counts, shows nor spools it.
#pragma once

#include "xm/exec/xmrunctx.h"

namespace xm {

// The run cycle; ends by sending exactly one completion record (none when
// the scheduling cycle ended first).
void execTask(RunContext& c);

}  // namespace xm
