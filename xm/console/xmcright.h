// The console's about page: the program, its version and its build date.
#pragma once

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui about".
void displayAbout(PageCtx& c);

}  // namespace xm
