// Feeds arbitrary bytes to the JSON reader and writer.
#include <cstddef>
#include <cstdint>

#include "common/core/fuzz/json_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::fuzz::JsonOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
