// The coroutine library "g": create, resume, yield, running, status and
// wrap over the state-switching machinery of the interpreter; coroutines
// run on the resumer's own host thread.
#pragma once

#include <string_view>

#include "oa/api/oalibaux.h"

namespace oa {

// The opener: registers the module list "g", pushes it and returns 1.
int OpenCoroutine(LState& L);

// "dead", "running", "normal" or "suspended": the coroutine as the state L
// sees it.
std::string_view CoStatus(const LState& L, const LState& co);

}  // namespace oa
