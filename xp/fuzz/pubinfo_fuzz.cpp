// Feeds arbitrary bytes to the state-record reader; a record that reads
// must write back to bytes that read as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "xp/xppubinfo.h"
#include "xp/xppubparm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = xp::DecodePubInfo(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!info) return 0;
  auto again = xp::DecodePubInfo(xp::EncodePubInfo(*info));
  if (!again || !(*again == *info)) std::abort();
  (void)xp::ParsePubArgs(info->PubParm);
  return 0;
}
