// Feeds arbitrary bytes to the tokenizer (to its end) and to the argument
// parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ar/ar.h"
#include "ar/artoken.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  {
    ar::Tokenizer tz(in);
    // Every token but the last takes at least one byte, plus one inserted
    // ";" per line: the walk ends.
    bool ended = false;
    for (std::size_t n = 0; n <= 2 * size + 2 && !ended; ++n) ended = tz.Next().kind == ar::TokKind::EndOfInput;
    if (!ended) __builtin_trap();
  }
  ar::TArgs a;
  if (auto r = a.ParseArg(in); !r) (void)r.error().text();
  return 0;
}
