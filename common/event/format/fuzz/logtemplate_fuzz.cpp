// Feeds arbitrary log templates to the log template formatter.
#include <cstddef>
#include <cstdint>

#include "common/event/format/fuzz/logtemplate_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  event::format::fuzz::LogTemplateOne(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
