// Test helpers of the validation library: the catalogs registered in
// English, and a result written out line by line for exact comparisons.
#pragma once

#include <string>

#include "validate/types.h"

namespace validate::testenv {

// One line per message: "O <level> <text>" for the output messages, then
// "S <level> <text>" for the summary messages.
std::string Dump(const Result& r);

}  // namespace validate::testenv
