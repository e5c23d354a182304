// Feeds arbitrary bytes to the io library's "*l" and "*n" readers (see
// ioscan_drive.h for the input's layout and the checks).
#include <cstddef>
#include <cstdint>

#include "oa/lib/fuzz/ioscan_drive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  oa::fuzz::DriveIoScan(data, size);
  return 0;
}
