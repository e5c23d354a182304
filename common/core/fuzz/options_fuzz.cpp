// Feeds arbitrary argument lists to the option parser.
#include <cstddef>
#include <cstdint>

#include "common/core/fuzz/options_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  core::fuzz::OptionsOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
