// The pages that run the suite's programs: their versions, their help and
// the deployment validation.
#pragma once

#include <string>

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui versions", "/ui cmdhelp <name>", "/ui validate".
void displayVersions(PageCtx& c);
void displayCommandHelp(PageCtx& c, const std::string& name);
void displayOpsValidate(PageCtx& c);

}  // namespace xm
