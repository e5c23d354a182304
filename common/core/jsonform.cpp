#include "common/core/jsonform.h"

#include <charconv>
#include <system_error>

#include "common/core/json.h"
#include "common/core/jsonplain.h"

namespace core {
namespace {

int LowerHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Digits as the writer writes an integer: "0", or no leading zero, and no
// "-0".
bool CanonicalDigits(const char* first, const char* last) {
  const bool negative = first != last && *first == '-';
  if (negative) ++first;
  if (first == last) return false;
  if (*first == '0') return last - first == 1 && !negative;
  return true;
}

bool Digits(const char* first, const char* last) {
  for (; first != last; ++first) {
    if (*first < '0' || *first > '9') return false;
  }
  return true;
}

// A number with a fraction, no exponent and at most 15 significant digits
// is the shortest text of the double it reads as: two such texts never read
// as the same double. So it is the text the writer writes of that double
// when it is laid out as the writer lays out its digits: no zero in front
// (but the one of "0."), none at the end, and below 1 at most five zeros
// after "0." (smaller values take the exponent form).
bool ShortFraction(const char* first, const char* last) {
  if (*first == '-') ++first;
  if (last - first < 3 || last[-1] == '0') return false;
  const char* dot = static_cast<const char*>(std::memchr(first, '.', static_cast<std::size_t>(last - first)));
  if (dot == nullptr || dot == first || !Digits(first, dot) || !Digits(dot + 1, last) || dot + 1 == last) return false;
  const char* digits = first;
  if (*first == '0') {
    if (dot != first + 1) return false;
    digits = dot + 1;
    while (*digits == '0') ++digits;
    if (digits - (dot + 1) > 5) return false;
  }
  const std::ptrdiff_t significant = (last - digits) - (digits < dot ? 1 : 0);
  return significant <= 15;
}

}  // namespace

bool JsonForm::String(std::string_view& raw, bool& escaped) {
  if (!Expect('"')) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(text_.data());
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  std::size_t i = pos_;
  escaped = false;
  for (;;) {
    i += JsonPlainRun(s + i, n - i);
    if (i == n) return false;
    const unsigned char c = s[i];
    if (c == '"') break;
    if (c >= 0x80) {
      const std::size_t len = Utf8Len(s + i, n - i);
      // U+2028 and U+2029 are written as escapes.
      if (len == 0 || (len == 3 && c == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9))) {
        return false;
      }
      i += len;
      continue;
    }
    // A control byte, or < > & as they are, is never written so.
    if (c != '\\' || n - i < 2) return false;
    escaped = true;
    const unsigned char e = s[i + 1];
    if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
      continue;
    }
    if (e != 'u' || n - i < 6) return false;
    const std::string_view hex = text_.substr(i + 2, 4);
    if (hex != "2028" && hex != "2029") {
      const int hi = LowerHex(hex[2]);
      const int lo = LowerHex(hex[3]);
      if (hex[0] != '0' || hex[1] != '0' || hi < 0 || lo < 0) return false;
      const auto x = static_cast<unsigned char>(hi * 16 + lo);
      // Only the bytes without a short escape of their own.
      if (kJsonClass[x] != 1 || x == '"' || x == '\\' || x == '\n' || x == '\r' || x == '\t') return false;
    }
    i += 6;
  }
  raw = std::string_view(text_.data() + start, i - start);
  pos_ = i + 1;
  return true;
}

bool JsonForm::Int(std::int64_t& v) {
  const char* first = text_.data() + pos_;
  const char* last = text_.data() + text_.size();
  auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || !CanonicalDigits(first, p)) return false;
  pos_ += static_cast<std::size_t>(p - first);
  return true;
}

bool JsonForm::Number() {
  const std::size_t start = pos_;
  const bool integral = JsonNumberEnd(text_, pos_);
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integral) {
    if (!CanonicalDigits(first, last)) return false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    auto r = *first == '-' ? std::from_chars(first, last, i) : std::from_chars(first, last, u);
    if (r.ec == std::errc()) return r.ptr == last;
    // Beyond both ranges the reader takes the nearest double, which the
    // writer may write otherwise.
    if (r.ec != std::errc::result_out_of_range) return false;
  } else if (ShortFraction(first, last)) {
    return true;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  if (ec != std::errc() || p != last) return false;
  scratch_.clear();
  return AppendJsonDouble(scratch_, d) && scratch_ == std::string_view(first, static_cast<std::size_t>(last - first));
}

bool JsonForm::Value(int depth) {
  if (pos_ == text_.size()) return false;
  switch (text_[pos_]) {
    case '"':
      return String();
    case '{': {
      if (depth <= 0) return false;
      ++pos_;
      if (Expect('}')) return true;
      std::string_view prev;
      bool first = true;
      do {
        std::string_view name;
        if (!Name(name) || (!first && !(prev < name)) || !Value(depth - 1)) return false;
        first = false;
        prev = name;
      } while (Expect(','));
      return Expect('}');
    }
    case '[': {
      if (depth <= 0) return false;
      ++pos_;
      if (Expect(']')) return true;
      do {
        if (!Value(depth - 1)) return false;
      } while (Expect(','));
      return Expect(']');
    }
    case 't':
      return Expect("true");
    case 'f':
      return Expect("false");
    case 'n':
      return Expect("null");
    default:
      return Number();
  }
}

}  // namespace core
