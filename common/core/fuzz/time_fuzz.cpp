// Feeds arbitrary bytes to the duration and time parsers.
#include <cstddef>
#include <cstdint>

#include "common/core/fuzz/time_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::fuzz::TimeOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
