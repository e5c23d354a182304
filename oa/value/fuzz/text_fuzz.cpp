// Feeds arbitrary bytes to the number rule and, as a format, to the value
// formatter.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oa/value/fuzz/text_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!oa::fuzz::CheckText(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
