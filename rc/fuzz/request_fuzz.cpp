// Feeds arbitrary bytes to rc::fuzz::request (see rcfuzz_request.h).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rc/fuzz/rcfuzz_request.h"
#include "xl/xllogr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (xl::InitLogWtr("live-drop", false, 1, "/dev/null", true), true);
  (void)quiet;
  if (!rc::fuzz::request(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  return 0;
}
