// Feeds arbitrary texts to tonumber's text rule: the first byte minus one
// is the base (so every valid base and many invalid ones are tried), the
// rest the text. A result is never not-a-number, and an integer result
// (a text without ".") is integral and within the signed 64-bit range.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oa/lib/oalibbase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::int64_t base = static_cast<std::int64_t>(data[0]) - 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<double> x = oa::numberFromText(text, base);
  if (!x) return 0;
  if (std::isnan(*x)) std::abort();
  if (text.find('.') == std::string_view::npos &&
      (*x != std::trunc(*x) || *x < -9223372036854775808.0 || *x > 9223372036854775808.0)) {
    std::abort();
  }
  return 0;
}
