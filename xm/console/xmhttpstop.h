// The stop page: the console ends itself once the page has gone out, and
// a SIGUSR1 starts it again.
#pragma once

#include "xm/console/xmhttputil.h"

namespace xm {

// Writes the stop page; the console stops a second after it has gone out.
void stopServer(PageCtx& c);

}  // namespace xm
