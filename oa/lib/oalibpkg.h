// Modules: the package library "package" (the loaded-modules and loader
// lists, the preload and script-file loaders, seeall) and the global procs
// require and module that work on its lists.
#pragma once

#include "oa/api/oalibaux.h"

namespace oa {

// The opener (runs before the base library): registers "package" with its
// lists and search path; pushes the package list and returns 1.
int OpenPackage(LState& L);

// The rows require and module of the flat global namespace.
LibProcs moduleLibProcs();

}  // namespace oa
