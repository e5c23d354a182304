// Feeds arbitrary bytes to the readers of /proc/<pid>/stat and status.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "xm/console/xmhttprocfs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)xm::parseProcstat(42, text);
  (void)xm::parseProcstatus(42, text);
  return 0;
}
