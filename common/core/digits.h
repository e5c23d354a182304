// Decimal digits of unsigned integers, written from the right two at a
// step from a table of the hundred pairs: half the divisions, and half the
// chain of dependent multiplies, of a digit a step.
#pragma once

#include <cstdint>
#include <cstring>

namespace core {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The digits of u, ending just before `end`; returns the first.
inline char* WriteDecimal(char* end, std::uint64_t u) {
  char* p = end;
  for (; u >= std::uint64_t{1} << 31; u /= 100) std::memcpy(p -= 2, kDigitPairs + 2 * (u % 100), 2);
  // The rest in 32 bits, whose divisions are cheaper.
  auto w = static_cast<std::uint32_t>(u);
  for (; w >= 100; w /= 100) std::memcpy(p -= 2, kDigitPairs + 2 * (w % 100), 2);
  if (w >= 10) {
    std::memcpy(p -= 2, kDigitPairs + 2 * w, 2);
  } else {
    *--p = static_cast<char>('0' + w);
  }
  return p;
}

// The number of decimal digits of u (1 for 0): the bit length gives it
// to within one, a table of powers of ten settles it.
inline int DecimalDigits(std::uint64_t u) {
  static constexpr std::uint64_t kPowers[] = {
      1u,          10u,          100u,          1000u,          10000u,          100000u,          1000000u,
      10000000u,   100000000u,   1000000000u,   10000000000u,   100000000000u,   1000000000000u,
      10000000000000u, 100000000000000u, 1000000000000000u, 10000000000000000u, 100000000000000000u,
      1000000000000000000u, 10000000000000000000u};
  // u | 1 crosses no power of ten (they are even, but 1) and makes 0 count one.
  const std::uint64_t v = u | 1;
  const int t = (64 - __builtin_clzll(v)) * 1233 >> 12;  // 1233 / 4096 just above log10(2)
  return t + (v >= kPowers[t]);
}

// Exactly n digits of u (below 10^n), zeros in front, from out on.
inline void WriteDecimalFixed(char* out, std::uint64_t u, int n) {
  char* p = out + n;
  for (; n >= 2; n -= 2, u /= 100) std::memcpy(p -= 2, kDigitPairs + 2 * (u % 100), 2);
  if (n == 1) *--p = static_cast<char>('0' + u % 10);
}

}  // namespace core
