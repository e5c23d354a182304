// Feeds arbitrary formats and values to format (see format_drive.h for the
// input's layout and the check).
#include <cstddef>
#include <cstdint>

#include "oa/lib/fuzz/format_drive.h"
#include "oa/lib/oainit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One state for the run: making one per input would be most of the work.
  static const oa::LStateHandle L = oa::NewState();
  oa::fuzz::DriveFormat(*L, data, size);
  return 0;
}
