// The agent's timing: sleeps that a task operation can cut short.
#pragma once

#include "common/core/channel.h"
#include "common/core/duration.h"

namespace xm {

// Sleeps for `d`, or until `wake` is woken by ctlWake, whichever comes first.
// Returns at once under -Xnowait; without a channel it is a plain sleep.
void ctlSleep(core::Duration d, const core::WakeChan& wake);
// Wakes, without blocking, a thread sleeping on `wake` in ctlSleep; with no
// sleeper or no channel it has no effect, and later sleeps are not shortened.
void ctlWake(const core::WakeChan& wake);

}  // namespace xm
