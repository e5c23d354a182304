// The buffered run: one run cycle of one task whose collector runs as a
// child process in a process group of its own under the task's time limit,
// its output kept in memory, followed by the task's statistics, its wait
// for the next start and its final status.
#pragma once

#include "xm/exec/xmpubfeed.h"
#include "xm/exec/xmrunctx.h"

namespace xm {

// The run cycle; ends by sending exactly one completion record (none when
// the scheduling cycle ended first).
void execTaskNP(RunContext& c);

}  // namespace xm
