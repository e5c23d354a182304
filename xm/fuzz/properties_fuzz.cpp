// Feeds arbitrary bytes to xm::fuzz::properties (see xmfuzz_inputs.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xm/fuzz/xmfuzz_inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!xm::fuzz::properties(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
