// The entry of zol-alert-track and its main loop.
#pragma once

#include <cstdint>
#include <string_view>

#include "alerttrack/tracker.h"
#include "eventsub/consumecmd.h"

namespace alerttrack {

// The ring size from the configured text: a decimal integer from 1 to
// kMaxRingSize; anything else gives 30 and, the first time in the process
// (*warned false), the warning "invalidConfig" with "max" and the reason.
std::int64_t ringSize(std::string_view text, bool* warned);

// The cycles, until the stop flag is set: wait for Consul and the broker,
// read the ring size, make one subscriber run with a fresh handler. The
// flag is tested after every wait.
void runCycles(eventsub::ConsumeCmd& cmd, StopFlag& stop);

// Start-up, the cycles and the exit code: 0 after an interrupt or -version,
// 1 for leftover arguments or refused subscriber arguments, 2 for option
// syntax, -h and -help.
int Main(int argc, char** argv);

}  // namespace alerttrack
