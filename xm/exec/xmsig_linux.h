// The scheduler's signals (Linux): SIGINT, SIGTERM and SIGUSR1 arrive on one
// queue that holds a single signal (one arriving while another is queued is
// dropped), and SIGWINCH, SIGHUP and SIGTTIN are ignored by the whole
// process. Task processes start with default dispositions whatever the
// agent catches or ignores.
#pragma once

#include <string>

#include "common/core/channel.h"

namespace xm {

// The signal queue. Made once for the process and kept for its life, so a
// signal between two scheduling cycles waits for the next one instead of
// ending the agent half-way through saving its state.
core::Chan<int> sigSetUp();

// The signal's name as the scheduler's records give it: "interrupt",
// "terminated", "user defined signal 1", or "signal N".
std::string signalName(int sig);

}  // namespace xm
