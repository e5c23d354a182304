// Feeds arbitrary bytes to the reader of /fwd bodies: every value it gives
// must read back as exactly one JSON value, and it must always end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/core/json.h"
#include "rc/rcserver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  for (;;) {
    const std::size_t before = pos;
    auto next = rc::nextEvent(in, pos);
    if (!next || !*next) break;
    if (pos <= before || pos > in.size()) std::abort();  // no progress or past the end
    if (!core::ParseJson(**next)) std::abort();          // what it writes must read again
  }
  return 0;
}
