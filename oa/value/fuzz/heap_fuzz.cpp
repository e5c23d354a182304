// Feeds arbitrary bytes to the collector as a stream of stores into lists
// and collections of either kind (see heap_check.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oa/value/fuzz/heap_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!oa::fuzz::CheckHeapOps(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
