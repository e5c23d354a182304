// The option-line printers of the interpreter command's help: one entry per
// option, ordinary options by PrtHelpFlag and the extended ones (names
// beginning with "X") by PrtXHelpFlag.
//
//   flags.VisitAll([](const core::Flag& f) { oa::PrtHelpFlag(f); });
//
// An entry is "  -<name> <kind> (default <text>) \n\t<usage>\n"; a default
// that reads as -1 prints "No default value" instead, and with the
// VerboseHelp setting "(set <current value>) " follows the kind.
#pragma once

#include <cstdio>

#include "common/core/options.h"

namespace oa {

// The entry of an option whose name does not begin with "X".
void PrtHelpFlag(const core::Flag& flag, std::FILE* out = stdout);
// The entry of an option whose name begins with "X".
void PrtXHelpFlag(const core::Flag& flag, std::FILE* out = stdout);

}  // namespace oa
