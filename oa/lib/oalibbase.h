// The base library: the global procs every script sees without a module
// prefix (errors and protected calls, select, number conversion, type
// names and text forms, iteration, raw list access, metalists and
// environments, the value-stack dump; chunk loading, output, logging, help
// and termination), the iterator factories pairs and ipairs, the globals
// _G, _VERSION and _NAME, and the numeric constants.
#pragma once

#include "oa/api/oalibaux.h"

namespace oa {

// The opener (called with its library name, which it ignores): installs the
// globals and every row of baseFuncs into the globals list; pushes that list
// and returns 1.
int OpenBase(LState& L);

// The base library's own rows of baseFuncs.
LibProcs baseLibProcs();

}  // namespace oa
