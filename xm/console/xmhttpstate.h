// The internal state page: a field-by-field dump of the manager record and
// the task records it holds.
#pragma once

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui dstate".
void displayState(PageCtx& c);
// The dump text of the manager record, unescaped.
std::string dumpManager(Txmanager& m);

}  // namespace xm
