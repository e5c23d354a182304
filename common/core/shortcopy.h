// Copies and comparisons of short byte runs in a few word moves: for the
// few bytes a log field, a joined text or a task's attribute mostly has, a
// call of memcpy or memcmp costs more than the work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// Whether the n bytes at `a` and at `b` are equal; up to 32 bytes in at
// most four overlapping word comparisons.
inline bool SameShort(const char* a, const char* b, std::size_t n) {
  if (n > 32) return std::memcmp(a, b, n) == 0;
  auto word = [](const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 8) {
    std::uint64_t diff = word(a + n - 8) ^ word(b + n - 8);
    for (std::size_t i = 0; i + 8 < n; i += 8) diff |= word(a + i) ^ word(b + i);
    return diff == 0;
  }
  if (n >= 4) {
    std::uint32_t a0, a1, b0, b1;
    std::memcpy(&a0, a, 4);
    std::memcpy(&a1, a + n - 4, 4);
    std::memcpy(&b0, b, 4);
    std::memcpy(&b1, b + n - 4, 4);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  return n == 0 || (a[0] == b[0] && a[n / 2] == b[n / 2] && a[n - 1] == b[n - 1]);
}

// Equal texts, lengths first, compared as SameShort does.
inline bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameShort(a.data(), b.data(), a.size());
}

}  // namespace core
