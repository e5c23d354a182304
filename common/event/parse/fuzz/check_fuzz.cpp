// Arbitrary bytes to the quick check of event texts and to core::CheckJson:
// verdict, error text and flag must be the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "common/core/json.h"
#include "common/event/parse/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool quickFlag = false, slowFlag = false;
  core::Error quick = event::parse::CheckText(in, quickFlag);
  core::Error slow = core::CheckJson(in, slowFlag);
  if (static_cast<bool>(quick) != static_cast<bool>(slow) || quick.text() != slow.text() ||
      (!slow && quickFlag != slowFlag)) {
    std::fprintf(stderr, "checks differ: %s / %s, flags %d / %d\n", quick.text().c_str(), slow.text().c_str(),
                 quickFlag, slowFlag);
    __builtin_trap();
  }
  return 0;
}
