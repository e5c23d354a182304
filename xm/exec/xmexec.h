// The scheduler: it runs the tasks of a verified list as child processes on
// their schedules until the manager is shut down or restarted.
#pragma once

#include "xm/model/xmmanager.h"

namespace xm {

// The scheduler's entry; returns when scheduling ends.
void runTasks(Txmanager& m);

}  // namespace xm
