// The shared-publisher run: one run cycle of a task of the run types
// "periodic_shared" and "periodic_aligned_shared". The collector runs as in
// the buffered run; no publisher command is started: the output goes to the
// task's shared publisher worker (xmexpub.h), which publishes it inside the
// agent. A payload that fails to publish is spooled whole (the values
// published before the failure included, so nothing is lost) and the task
// ends "StartFail".
#pragma once

#include "xm/exec/xmrunctx.h"

namespace xm {

// The run cycle; ends by sending exactly one completion record (none when
// the scheduling cycle ended first).
void execTaskIP(RunContext& c);

}  // namespace xm
