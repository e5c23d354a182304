// The list procs of the flat global namespace: getn, maxn, insert, erase,
// concat, sort and marshal (a JSON-like rendering of a list's parts).
#pragma once

#include "oa/api/oalibaux.h"

namespace oa {

// The rows of the list family.
LibProcs listLibProcs();

}  // namespace oa
