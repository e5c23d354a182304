// The debug procs: plain globals named "dbg..." over the host API's frame,
// local, upvalue, environment and metalist access and the traceback.
#pragma once

#include "oa/api/oalibaux.h"

namespace oa {

// The rows of the flat global namespace, installed by the base library.
LibProcs debugLibProcs();

}  // namespace oa
