// One call of format over arbitrary bytes, shared by the fuzz target and
// the corpus replay: the first byte gives the number of values (0 to 4),
// the next ones pick each value from a table of values at the edges (nums,
// strs, a bool, nil), the rest is the format. Aborts when format writes
// anything but what the general formatter writes for the values it hands
// on (as many as the format has percents, a "%%" counted once).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/text.h"
#include "oa/api/oaapi.h"

namespace oa::fuzz {

inline void DriveFormat(LState& L, const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const std::size_t count = std::min<std::size_t>(data[0] % 5, size - 1);
  const std::string_view format(reinterpret_cast<const char*>(data + 1 + count), size - 1 - count);
  const double inf = std::numeric_limits<double>::infinity();
  // The strings stay on the stack until the end, both under the call and
  // after it while the general formatter reads them, so no collection
  // frees them on the way.
  const std::int64_t top = GetTop(L);
  const auto anchored = [&L](std::string_view text) {
    Push(L, NewString(L, text));
    return Get(L, -1);
  };
  const LValue table[] = {LValue::Number(0),     LValue::Number(-0.0),    LValue::Number(1.5),
                          LValue::Number(-7),    LValue::Number(255),     LValue::Number(1e300),
                          LValue::Number(inf),   LValue::Number(-inf),    LValue::Number(std::nan("")),
                          LValue::Number(9.2233720368547758e18),          LValue::Number(1.0 / 3),
                          anchored("abc"),       anchored(""),            anchored("h\xc3\xa9llo"),
                          LTrue,                 LNil};
  std::vector<LValue> values;
  for (std::size_t k = 0; k < count; ++k) values.push_back(table[data[1 + k] % std::size(table)]);
  Push(L, GetGlobal(L, "format"));
  Push(L, NewString(L, format));
  for (const LValue& v : values) Push(L, v);
  if (PCall(L, static_cast<int>(values.size()) + 1, 1, nullptr)) std::abort();
  const std::string got(Get(L, -1).assertString().first);
  std::size_t percents = 0;
  for (std::size_t i = format.find('%'); i != std::string_view::npos; i = format.find('%', i + 1)) {
    ++percents;
    if (i + 1 < format.size() && format[i + 1] == '%') ++i;
  }
  std::vector<core::FmtArg> args(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(std::min(percents, count)));
  if (got != core::SprintfArgs(format, args)) std::abort();
  SetTop(L, top);
}

}  // namespace oa::fuzz
