// Feeds arbitrary stored values to the alerts ring's reader and arithmetic.
#include <cstddef>
#include <cstdint>

#include "alerttrack/fuzz/ring_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  alerttrack::fuzz::RunRingInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
