// One run of the io library's line and number readers over arbitrary
// bytes, shared by the fuzz target and the corpus replay: the first byte
// gives the size of the source's reads (1 to 256), the second the order of
// reads (bit k set: read k is a number, else a line). Aborts when a reader
// breaks its contract: a line over its bound, a number that is not a
// number, or a read that neither takes input nor ends.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/core/bufreader.h"
#include "oa/lib/oaioscan.h"

namespace oa::fuzz {

inline void DriveIoScan(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return;
  constexpr std::size_t kLimit = 64;  // small, so long lines meet the bound
  const std::size_t chunk = std::size_t(data[0]) + 1;
  const unsigned order = data[1];
  core::TextSource source(std::string(reinterpret_cast<const char*>(data + 2), size - 2), chunk);
  core::BufReader in(source, 16);
  // Every read ends the input, takes bytes, or fails with a message; a
  // number refused at a line end is followed by a line read, which takes it.
  for (std::size_t k = 0; k < 2 * size + 4; ++k) {
    const bool number = ((order >> (k % 8)) & 1) != 0;
    ScanResult r = number ? ScanNumber(in) : ScanLine(in, kLimit);
    if (r.kind == ScanResult::Kind::kEnd) return;
    if (r.kind == ScanResult::Kind::kValue && number && std::isnan(r.number)) std::abort();
    if (r.kind == ScanResult::Kind::kValue && !number && r.text.size() > kLimit) std::abort();
    if ((r.kind == ScanResult::Kind::kBad || r.kind == ScanResult::Kind::kReadError) && r.text.empty()) std::abort();
    if (r.kind == ScanResult::Kind::kBad && number) {
      const ScanResult line = ScanLine(in, kLimit);
      if (line.kind == ScanResult::Kind::kEnd) return;
    }
  }
  // Each step takes at least one byte, so the input must have ended.
  if (in.PeekByte() >= 0) std::abort();
}

}  // namespace oa::fuzz
