// Feeds arbitrary bytes to xm::fuzz::consoleRequest (see xmfuzz_console.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xm/fuzz/xmfuzz_console.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!xm::fuzz::consoleRequest(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
