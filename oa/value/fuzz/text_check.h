// The properties the text fuzzer checks, shared with the corpus replay.
#pragma once

#include <cmath>
#include <string>
#include <string_view>

#include "common/core/text.h"
#include "oa/value/oaval.h"
#include "oa/value/oautil.h"

namespace oa::fuzz {

// False when a number read from the text does not read back from its own
// text form. The text also serves as a format for a num and a str value,
// which must print without fault whatever directives it holds.
inline bool CheckText(std::string_view in) {
  if (auto x = parseNumber(in)) {
    auto back = parseNumber(LNumberString(*x));
    if (!back || (std::isnan(*x) ? !std::isnan(*back) : *back != *x)) return false;
  }
  Heap heap;
  const LValue s = LStringValue(heap, in);
  const LValue n = LValue::Number(in.empty() ? 0.0 : static_cast<unsigned char>(in[0]) * 1.5 - 100);
  const core::FmtArg args[] = {core::FmtArg(n), core::FmtArg(s), core::FmtArg(n)};
  (void)core::SprintfArgs(in, args);
  return true;
}

}  // namespace oa::fuzz
