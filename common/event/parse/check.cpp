#include "common/event/parse/check.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "common/core/json.h"

namespace event::parse {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

// The high bit of each byte of `w` that is below 0x20, a quote or a
// backslash, and maybe of bytes after such a byte; the lowest one set is
// always a true one, so it marks the first byte that needs a look.
inline std::uint64_t SpecialMask(std::uint64_t w) {
  static_assert(std::endian::native == std::endian::little, "the lowest byte comes first in the text");
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHigh;
}

// The same for a quote, a backslash or a byte beyond ASCII.
inline std::uint64_t NotPlainMask(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t slash = w ^ (kOnes * '\\');
  return (w | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash)) & kHigh;
}

inline bool Ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool Hex(unsigned char c) { return Digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// The scanner's walk without its output and its wording: false at the
// first thing it would refuse.
class Quick {
 public:
  explicit Quick(std::string_view in)
      : p_(reinterpret_cast<const unsigned char*>(in.data())), end_(p_ + in.size()) {}
  // For the one value at `pos` in a longer text, at most `maxDepth` deep.
  Quick(std::string_view in, std::size_t pos, int maxDepth)
      : p_(reinterpret_cast<const unsigned char*>(in.data()) + pos),
        end_(reinterpret_cast<const unsigned char*>(in.data()) + in.size()),
        maxDepth_(std::min(maxDepth, core::kMaxJsonDepth)),
        whole_(false) {}

  bool mayRefuse = false;
  // Where the walk stands.
  const unsigned char* at() const { return p_; }

  bool Run() {
    // One bit per open bracket: set for an object.
    std::uint64_t kinds[(core::kMaxJsonDepth + 63) / 64];
    int depth = 0;
    for (;;) {
      // A value.
      SkipWs();
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '{' || c == '[') {
        if (depth >= maxDepth_) return false;
        const std::uint64_t bit = std::uint64_t{1} << (depth & 63);
        if (c == '{') {
          kinds[depth >> 6] |= bit;
        } else {
          kinds[depth >> 6] &= ~bit;
        }
        ++depth;
        ++p_;
        SkipWs();
        if (p_ == end_) return false;
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          --depth;
        } else if (c == '{') {
          if (!Key()) return false;
          continue;
        } else {
          continue;
        }
      } else if (!Scalar(c)) {
        return false;
      }
      // After a value: separators and closing brackets.
      for (;;) {
        SkipWs();
        if (depth == 0) return !whole_ || p_ == end_;
        if (p_ == end_) return false;
        const bool object = (kinds[(depth - 1) >> 6] >> ((depth - 1) & 63)) & 1;
        c = *p_++;
        if (c == ',') {
          if (object && !Key()) return false;
          break;
        }
        if (c != (object ? '}' : ']')) return false;
        --depth;
      }
    }
  }

 private:
  void SkipWs() {
    while (p_ != end_ && Ws(*p_)) ++p_;
  }

  // A member name and its colon.
  bool Key() {
    SkipWs();
    if (p_ == end_ || *p_ != '"' || !String()) return false;
    SkipWs();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // Most values are strings: taken in line, without the cost of a call.
  [[gnu::always_inline]] bool String() {
    ++p_;
    for (;;) {
      if (!ToSpecial()) return false;
      const unsigned char c = *p_++;
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (p_ == end_) return false;
      const unsigned char e = *p_++;
      if (e == 'u') {
        mayRefuse = true;  // a surrogate may be unpaired
        if (end_ - p_ < 4) return false;
        for (int k = 0; k < 4; ++k) {
          if (!Hex(p_[k])) return false;
        }
        p_ += 4;
      } else if (e == 0 || std::strchr("\"\\/bfnrt", e) == nullptr) {
        return false;
      }
    }
  }

  // To the next byte of a string below 0x20, quote or backslash: false
  // when the text ends first.
  bool ToSpecial() {
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      if (const std::uint64_t m = SpecialMask(w)) {
        p_ += std::countr_zero(m) / 8;
        return true;
      }
      p_ += 8;
    }
    while (p_ != end_ && *p_ >= 0x20 && *p_ != '"' && *p_ != '\\') ++p_;
    return p_ != end_;
  }

  bool Literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool Number() {
    const unsigned char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      mayRefuse = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    // Without an exponent only more than 308 integer digits pass a double.
    if (p_ - start > 300) mayRefuse = true;
    return true;
  }

  bool Scalar(unsigned char c) {
    if (c == '"') return String();
    if (c == '-' || Digit(c)) return Number();
    if (c == 't') return Literal("true", 4);
    if (c == 'f') return Literal("false", 5);
    if (c == 'n') return Literal("null", 4);
    return false;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  int maxDepth_ = core::kMaxJsonDepth;
  bool whole_ = true;  // the value must be all of the text
};

}  // namespace

std::size_t PlainRunEnd(std::string_view text, std::size_t from) {
  const std::size_t n = text.size();
  std::size_t i = from;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (const std::uint64_t m = NotPlainMask(w)) return i + std::countr_zero(m) / 8;
  }
  for (; i < n; ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == '"' || b == '\\' || b >= 0x80) break;
  }
  return i;
}

bool CheckValueAt(std::string_view text, std::size_t& pos, int maxDepth) {
  Quick q(text, pos, maxDepth);
  if (!q.Run()) return false;
  pos = static_cast<std::size_t>(q.at() - reinterpret_cast<const unsigned char*>(text.data()));
  return true;
}

core::Error CheckText(std::string_view text, bool& cursorMayRefuse) {
  Quick q(text);
  if (q.Run()) {
    cursorMayRefuse = q.mayRefuse;
    return core::Error();
  }
  return core::CheckJson(text, cursorMayRefuse);
}

}  // namespace event::parse
