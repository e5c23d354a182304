// Feeds arbitrary bytes to the pattern matcher: the input up to its first
// NUL byte is the pattern, the rest the subject; every match found must lie
// inside the subject, in order and without overlap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "oa/oam/oam.h"

namespace {

// Whether a search may run longer than a fuzzing run should wait: with a
// back-reference the matcher remembers no failed state, so repetitions in
// sequence try every way of sharing the subject between them (the matcher
// sets no limit on that). A bound on those ways, counting every byte that
// may be a repetition.
bool mayRunExponentially(std::string_view pattern, std::string_view subject) {
  bool backReference = false;
  std::uint64_t repetitions = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') backReference = true;
    if (c == '*' || c == '+' || c == '-' || c == '?') ++repetitions;
  }
  if (!backReference) return false;
  // (subject + repetitions choose repetitions) ways for each start, kept
  // under a million in all.
  const std::uint64_t n = subject.size() + 1;
  std::uint64_t ways = n;
  for (std::uint64_t k = 1; k <= repetitions; ++k) {
    ways = ways * (n + k) / k;
    if (ways > 1000000) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = in.find('\0');
  const std::string_view pattern = in.substr(0, cut);
  const std::string_view subject = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  if (mayRunExponentially(pattern, subject)) return 0;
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
