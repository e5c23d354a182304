// Number boxing for the results the machine stores into registers.
//
// A num value holds its float inside the value itself (oaval.h), so a
// numeric result costs no allocation at all: no cells, slabs or shared
// small-integer table are needed. What boxing still does is keep the one
// rule results follow: negative zero is stored as positive zero.
#pragma once

#include "oa/value/oaval.h"

namespace oa {

// The num value of an arithmetic, length or loop result x: x itself, with
// negative zero made positive; not-a-number stays not-a-number.
constexpr LValue LNumber2I(double x) { return LValue::Number(x == 0 ? 0.0 : x); }

}  // namespace oa
