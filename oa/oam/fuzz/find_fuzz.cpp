// Feeds arbitrary bytes to the pattern matcher: the input up to its first
// NUL byte is the pattern, the rest the subject; every match found must lie
// inside the subject, in order and without overlap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oa/oam/oam.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\0');
  const std::string_view pattern = in.substr(0, cut);
  const std::string_view subject = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  const oa::oam::FindResult r = oa::oam::Find(pattern, subject, 0, -1);
  if (r.Err) (void)r.Err->Text();
  std::size_t last = 0;
  for (const oa::oam::MatchData& m : r.Matches) {
    if (m.CaptureLength() < 2 || m.CaptureLength() % 2 != 0) std::abort();
    const std::size_t from = m.Capture(0), to = m.Capture(1);
    if (from < last || to < from || to > subject.size()) std::abort();
    last = to > from ? to : from + 1;
  }
  return 0;
}
