// Copies of short byte runs in one or two word moves: for the few bytes a
// log field or a joined text mostly has, a call of memcpy costs more than
// the copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core {

// The first and the last sizeof(W) of n bytes, moved through W: together
// all n bytes when sizeof(W) <= n <= 2 * sizeof(W).
template <typename W>
inline void CopyEnds(char* d, const char* s, std::size_t n) {
  W head, tail;
  std::memcpy(&head, s, sizeof head);
  std::memcpy(&tail, s + n - sizeof tail, sizeof tail);
  std::memcpy(d, &head, sizeof head);
  std::memcpy(d + n - sizeof tail, &tail, sizeof tail);
}

// Copies n bytes, in at most two overlapping moves up to 32 bytes.
inline void CopyShort(char* d, const char* s, std::size_t n) {
  struct Block {
    char b[16];
  };
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    CopyEnds<Block>(d, s, n);
  } else if (n >= 8) {
    CopyEnds<std::uint64_t>(d, s, n);
  } else if (n >= 4) {
    CopyEnds<std::uint32_t>(d, s, n);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace core
