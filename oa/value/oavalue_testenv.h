// Small helpers shared by the value tests.
#pragma once

#include <limits>

#include "oa/value/oaval.h"

namespace oa::valuetest {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline LValue N(double x) { return LValue::Number(x); }

}  // namespace oa::valuetest
