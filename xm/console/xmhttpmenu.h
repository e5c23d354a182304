// The console's home page: every console command as a link, the commands
// that change something as buttons that post the console's token.
#pragma once

#include <cstdint>
#include <string_view>

#include "xm/console/xmhttputil.h"

namespace xm {

// "/ui menu", "/ui" and "/": the menu of this agent (its host name, its
// process id, -name and -Xtransienttasks as they are now).
void displayMenu(PageCtx& c);
// The same for a given host name and process id.
void writeMenu(PageCtx& c, std::string_view host, std::int64_t pid);

}  // namespace xm
