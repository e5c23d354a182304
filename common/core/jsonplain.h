// Which bytes a JSON string takes as they are, and how many leading bytes
// of a text are such: one definition for core::AppendJsonString, for the
// writers that copy plain texts themselves and for the readers that take
// written texts as they stand, so that they agree with what it writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace core {

// Per byte: 0 copy unchanged, 1 needs an escape, 2 starts a multi-byte
// sequence (or is invalid) and needs UTF-8 checking.
constexpr std::array<std::uint8_t, 256> MakeJsonClassTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<std::uint8_t, 256> kJsonClass = MakeJsonClassTable();

#if defined(__SSE2__)
// Bit per byte of `v`: set where the table has a class other than 0. The
// signed comparison takes the control bytes and those from 0x80 up at once.
inline unsigned JsonMarked(__m128i v) {
  __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

template <typename W>
W JsonLoadWord(const unsigned char* p) {
  W w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
#endif

// The length of the leading bytes of s[0..n) of class 0. Texts are
// scanned sixteen bytes at a time, short ones in two overlapping words that
// never read outside the text; the first marked byte is found exactly, as
// the overlap only looks again at bytes already known to be plain.
__attribute__((always_inline)) inline std::size_t JsonPlainRun(const unsigned char* s, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
      if (unsigned m = JsonMarked(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)))) {
        return i + static_cast<std::size_t>(__builtin_ctz(m));
      }
    }
    if (i == n) return n;
    const std::size_t last = n - 16;
    if (unsigned m = JsonMarked(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + last)))) {
      return last + static_cast<std::size_t>(__builtin_ctz(m));
    }
    return n;
  }
  if (n >= 8) {
    const auto head = static_cast<long long>(JsonLoadWord<std::uint64_t>(s));
    const auto tail = static_cast<long long>(JsonLoadWord<std::uint64_t>(s + n - 8));
    const unsigned m = JsonMarked(_mm_set_epi64x(tail, head));
    if ((m & 0xFF) != 0) return static_cast<std::size_t>(__builtin_ctz(m));
    if (m != 0) return n - 8 + static_cast<std::size_t>(__builtin_ctz(m >> 8));
    return n;
  }
  if (n >= 4) {
    const auto head = static_cast<int>(JsonLoadWord<std::uint32_t>(s));
    const auto tail = static_cast<int>(JsonLoadWord<std::uint32_t>(s + n - 4));
    // The upper eight lanes are zero, which the control test would mark.
    const unsigned m = JsonMarked(_mm_set_epi32(0, 0, tail, head)) & 0xFF;
    if ((m & 0xF) != 0) return static_cast<std::size_t>(__builtin_ctz(m));
    if (m != 0) return n - 4 + static_cast<std::size_t>(__builtin_ctz(m >> 4));
    return n;
  }
#endif
  // One to three bytes (keys such as "p1", small numbers): their first,
  // middle and last byte are all of them.
  if (n > 0 && n < 4 && (kJsonClass[s[0]] | kJsonClass[s[n / 2]] | kJsonClass[s[n - 1]]) == 0) return n;
  std::size_t i = 0;
  while (i < n && kJsonClass[s[i]] == 0) ++i;
  return i;
}

// Length of the valid UTF-8 sequence at s[0..n), or 0 when it is invalid
// (overlong forms, surrogates and values above U+10FFFF are invalid): the
// reader takes the bytes of a valid one as they are, and so does the writer
// (but for U+2028 and U+2029); each byte of an invalid one is U+FFFD.
inline std::size_t Utf8Len(const unsigned char* s, std::size_t n) {
  unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (s[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Moves `pos` past the number token that starts there, as the reader takes
// it (digits, signs, points and exponent letters); true when it has neither
// a point nor an exponent.
inline bool JsonNumberEnd(std::string_view in, std::size_t& pos) {
  bool integral = true;
  for (; pos < in.size(); ++pos) {
    const char c = in[pos];
    if (c == '.' || c == 'e' || c == 'E') {
      integral = false;
    } else if (!(c == '-' || c == '+' || (c >= '0' && c <= '9'))) {
      break;
    }
  }
  return integral;
}

// Whether AppendJsonString writes `text` as it is between its quotes.
inline bool JsonPlain(std::string_view text) {
  return JsonPlainRun(reinterpret_cast<const unsigned char*>(text.data()), text.size()) == text.size();
}

}  // namespace core
