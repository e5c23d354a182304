#include "oa/lib/oalibstr.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bit>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstring>
#include <clocale>
#include <cstdint>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>
#include <wctype.h>

#include "common/core/digits.h"
#include "common/core/shortcopy.h"
#include "common/core/text.h"
#include "oa/oam/oam.h"
#include "oa/value/oautil.h"
#include "oa/vm/oaarith.h"

namespace oa {

namespace {

// ---- UTF-8 characters ----

// A byte that does not begin a valid character decodes to this plus the
// byte, so that it equals only itself.
constexpr char32_t kInvalidBase = 0x110000;

struct Rune {
  char32_t r;
  std::size_t width;
  bool valid() const { return r < kInvalidBase; }
};

Rune decodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const Rune bad{kInvalidBase + c, 1};
  if (c < 0x80) return {c, 1};
  const std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return bad;
    const unsigned char c1 = b(i + 1);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return bad;
    return {static_cast<char32_t>(((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (b(i + 2) & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return bad;
    const unsigned char c1 = b(i + 1);
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return bad;
    return {static_cast<char32_t>(((c & 0x07) << 18) | ((c1 & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                                  (b(i + 3) & 0x3F)),
            4};
  }
  return bad;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decodeRune(s, i).width) ++n;
  return n;
}

// The characters of a text, as a sorted set.
class runeSet {
 public:
  explicit runeSet(std::string_view chars) {
    for (std::size_t i = 0; i < chars.size();) {
      const Rune r = decodeRune(chars, i);
      runes_.push_back(r.r);
      i += r.width;
    }
    std::sort(runes_.begin(), runes_.end());
  }
  bool empty() const { return runes_.empty(); }
  bool contains(char32_t r) const { return std::binary_search(runes_.begin(), runes_.end(), r); }

 private:
  std::vector<char32_t> runes_;
};

// Unicode white space (the White_Space property).
bool isUnicodeSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// The C library's Unicode tables, through its built-in UTF-8 locale; null
// when it is not there (then only ASCII maps).
locale_t unicodeLocale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

enum class caseMap { kLower, kUpper, kTitle };

char32_t mapCase(char32_t r, caseMap m) {
  if (r < 0x80) {
    if (m == caseMap::kLower) return r >= 'A' && r <= 'Z' ? r + 32 : r;
    return r >= 'a' && r <= 'z' ? r - 32 : r;
  }
  const locale_t loc = unicodeLocale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  const auto w = static_cast<wint_t>(r);
  switch (m) {
    case caseMap::kLower: return static_cast<char32_t>(towlower_l(w, loc));
    case caseMap::kUpper: return static_cast<char32_t>(towupper_l(w, loc));
    case caseMap::kTitle: {
      static const wctrans_t title = wctrans_l("totitle", loc);
      return title == nullptr ? static_cast<char32_t>(towupper_l(w, loc))
                              : static_cast<char32_t>(towctrans_l(w, title, loc));
    }
  }
  return r;
}

std::string mapText(std::string_view s, caseMap m) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid()) {
      core::AppendRune(out, mapCase(r.r, m));
    } else {
      out.push_back(s[i]);
    }
    i += r.width;
  }
  return out;
}

// ---- results ----

int pushString(LState& L, std::string_view s) {
  Push(L, NewString(L, s));
  return 1;
}
int pushBool(LState& L, bool b) {
  Push(L, LValue::Bool(b));
  return 1;
}

// Raises when n more values would not fit on the value stack.
void checkRoom(LState& L, std::size_t n, std::string_view message) {
  const auto free = static_cast<std::uint64_t>(std::max<std::int64_t>(L.reg.Capacity() - L.reg.top, 0));
  if (n > free) L.RaiseError(message);
}

// ---- plain procs ----

int strLen(LState& L) { return PushNumber(L, static_cast<double>(CheckString(L, 1).size())); }

int strAfter(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view sep = CheckString(L, 2);
  const std::size_t at = s.find(sep);
  return pushString(L, at == std::string_view::npos ? std::string_view() : s.substr(at + sep.size()));
}

int strBefore(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view sep = CheckString(L, 2);
  const std::size_t at = sep.empty() ? std::string_view::npos : s.find(sep);
  return pushString(L, at == std::string_view::npos ? std::string_view() : s.substr(0, at));
}

int strByte(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const auto len = static_cast<std::int64_t>(s.size());
  const std::int64_t i = OptInt(L, 2, 1);
  std::int64_t j = OptInt(L, 3, -1);
  // i - 1 when positive, counted from the end otherwise (i = 0 gives len).
  std::int64_t start = i > 0 ? i - 1 : len + i;
  if (j < 0) j = len + j + 1;
  if (GetTop(L) == 2) {
    if (start < 0 || start >= len) return 0;
    return PushNumber(L, static_cast<unsigned char>(s[static_cast<std::size_t>(start)]));
  }
  start = std::max<std::int64_t>(start, 0);
  j = std::min(j, len);
  if (j < 0 || j <= start || start >= len) return 0;
  const auto count = static_cast<std::size_t>(j - start);
  checkRoom(L, count, "string slice too long");
  for (std::int64_t k = start; k < j; ++k) PushNumber(L, static_cast<unsigned char>(s[static_cast<std::size_t>(k)]));
  return static_cast<int>(count);
}

int strChar(LState& L) {
  const std::int64_t n = GetTop(L);
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 1; k <= n; ++k) out.push_back(static_cast<char>(static_cast<std::uint64_t>(CheckInt(L, k)) & 0xFF));
  return pushString(L, out);
}

int strContains(LState& L) {
  const std::string_view s = CheckString(L, 1);
  return pushBool(L, s.find(CheckString(L, 2)) != std::string_view::npos);
}

// The byte offset of the first (or last) character of s in the set; -1.
std::int64_t indexAny(std::string_view s, std::string_view chars, bool last) {
  const runeSet set(chars);
  if (set.empty()) return -1;
  std::int64_t found = -1;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (set.contains(r.r)) {
      found = static_cast<std::int64_t>(i);
      if (!last) return found;
    }
    i += r.width;
  }
  return found;
}

int strContainsAny(LState& L) {
  const std::string_view s = CheckString(L, 1);
  return pushBool(L, indexAny(s, CheckString(L, 2), false) >= 0);
}

// Occurrences of sub, left to right without overlap; sub not empty.
std::size_t countOf(std::string_view s, std::string_view sub) {
  std::size_t n = 0;
  for (std::size_t at = s.find(sub); at != std::string_view::npos; at = s.find(sub, at + sub.size())) ++n;
  return n;
}

int strCount(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view sub = CheckString(L, 2);
  return PushNumber(L, static_cast<double>(sub.empty() ? runeCount(s) + 1 : countOf(s, sub)));
}

int strDump(LState& L) { return pushString(L, hexDump(CheckString(L, 1))); }

// format's common directives (%s %d %i %x %X %f and %%, with flags, width
// and precision, over nums and strs) written straight into a buffer on the
// stack, as the general formatter writes them. run answers false for
// anything else (other verbs or kinds, missing or extra values, non-ASCII
// text under a width or precision, a text too long for the buffer), and
// the general formatter then does the whole call.
class quickFormat {
 public:
  struct spec {
    bool minus = false, plus = false, sharp = false, zero = false, space = false;
    bool widPresent = false, precPresent = false;
    int wid = 0, prec = 0;
  };
  // A format read once: each piece is a literal run of the format's text
  // and what follows it (a directive, a '%' to write, or nothing at the
  // end).
  struct piece {
    std::uint32_t lit = 0, litLen = 0;
    char verb = 0;  // 0: the end; '%': a percent sign
    spec f;
  };
  struct compiled {
    bool quick = false;  // this path writes every directive of the format
    std::int64_t directives = 0;
    // As many values are formatted as the format has percents (a "%%"
    // counted once, as a lone '%' is), and all of them must be used.
    std::int64_t percents = 0;
    std::vector<piece> pieces;
  };

  // The pieces of a format, or a form with quick false when this path
  // does not take it (another verb, a '%' at the end, a field too wide).
  static compiled compile(std::string_view format) {
    compiled c;
    if (format.size() > UINT32_MAX) return c;
    // The percents the directives start with ("%%" included); a '%' verb
    // after flags or a width makes the count a matter of the text itself.
    std::int64_t starts = 0;
    bool percentVerb = false;
    const char* const begin = format.data();
    const char* p = begin;
    const char* const end = p + format.size();
    for (;;) {
      piece d;
      d.lit = static_cast<std::uint32_t>(p - begin);
      while (p < end && *p != '%') ++p;
      d.litLen = static_cast<std::uint32_t>(p - begin) - d.lit;
      if (p == end) {
        c.pieces.push_back(d);
        break;
      }
      ++p;
      ++starts;
      if (p == end) return c;
      if (*p == '%') {
        d.verb = '%';
        c.pieces.push_back(d);
        ++p;
        continue;
      }
      spec& f = d.f;
      for (;; ++p) {
        if (p == end) return c;
        const char ch = *p;
        if (ch == '#') {
          f.sharp = true;
        } else if (ch == '0') {
          f.zero = !f.minus;
        } else if (ch == '+') {
          f.plus = true;
        } else if (ch == '-') {
          f.minus = true;
          f.zero = false;
        } else if (ch == ' ') {
          f.space = true;
        } else {
          break;
        }
      }
      if (!number(p, end, f.wid, f.widPresent)) return c;
      if (p < end && *p == '.') {
        ++p;
        bool digits = false;
        if (!number(p, end, f.prec, digits)) return c;
        f.precPresent = true;
      }
      if (p == end) return c;
      d.verb = *p++;
      if (d.verb == '%') {
        // Written as a percent sign whatever its flags and width.
        percentVerb = true;
        d.f = spec{};
      } else if (std::string_view("sdixXf").find(d.verb) == std::string_view::npos) {
        return c;
      } else {
        ++c.directives;
      }
      c.pieces.push_back(d);
    }
    c.percents = percentVerb ? percentCount(format) : starts;
    c.quick = true;
    return c;
  }

  // The format, read as c, with the values that follow it on the stack, of
  // which there are `avail`. Flattened: the directives' writers, their pads
  // and copies are all inlined here, where a call of each cost about as
  // much as its work.
  [[gnu::flatten]] bool run(LState& L, std::string_view format, const compiled& c, std::int64_t avail) {
    if (!c.quick || c.directives != std::min(c.percents, avail)) return false;
    const LValue* values = L.reg.array.get() + L.currentFrame->LocalBase + 1;
    const char* const text = format.data();
    for (const piece& d : c.pieces) {
      if (!put(text + d.lit, d.litLen)) return false;
      if (d.verb == '%') {
        if (!put('%')) return false;
      } else if (d.verb != 0) {
        if (!directive(d.f, d.verb, *values++)) return false;
      }
    }
    return !overflow_;
  }

  std::string_view text() const { return {buf_, n_}; }

  // The '%' characters of a format, a "%%" counted once.
  static std::int64_t percentCount(std::string_view format) {
    std::int64_t percents = 0;
    for (std::size_t i = format.find('%'); i != std::string_view::npos; i = format.find('%', i + 1)) {
      ++percents;
      if (i + 1 < format.size() && format[i + 1] == '%') ++i;
    }
    return percents;
  }

 private:
  // Widths and precisions past this go to the general formatter, so that
  // every piece below fits its own small buffer.
  static constexpr int kMaxField = 256;
  static constexpr std::size_t kCapacity = 1024;

  // The digits at p as a number (present when there is one); false past
  // kMaxField. Worked on in locals: a store through the flag could change
  // the text, for all the compiler knows.
  static bool number(const char*& at, const char* end, int& out, bool& present) {
    const char* p = at;
    int n = 0;
    for (; p < end && static_cast<unsigned>(*p - '0') <= 9; ++p) {
      n = n * 10 + (*p - '0');
      if (n > kMaxField) return false;
    }
    if (p != at) present = true;
    out = n;
    at = p;
    return true;
  }

  bool directive(const spec& f, char verb, const LValue& v) {
    switch (verb) {
      case 's': {
        char number[kNumberTextMax];
        std::string_view text;
        if (!LVText(v, number, text)) return false;
        if (f.widPresent || f.precPresent) {
          // Widths and precisions count characters; ASCII only here.
          for (const char c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) return false;
          }
          if (f.precPresent && text.size() > static_cast<std::size_t>(f.prec))
            text = std::string_view(text.data(), static_cast<std::size_t>(f.prec));
        }
        pad(f, text, f.zero);
        return true;
      }
      case 'd':
      case 'i':
      case 'x':
      case 'X': {
        const auto [x, isNum] = v.assertFloat64();
        if (!isNum) return false;
        const std::int64_t n = LNumberToInt(x);
        // The magnitude in unsigned arithmetic keeps -2^63 exact.
        const std::uint64_t mag = n < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
        integer(f, mag, n < 0, verb == 'd' || verb == 'i' ? 10 : 16, verb == 'X');
        return true;
      }
      case 'f': {
        const auto [x, isNum] = v.assertFloat64();
        return isNum && fixed(f, x);
      }
      default: return false;
    }
  }

  void integer(const spec& f, std::uint64_t u, bool negative, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEFX" : "0123456789abcdefx";
    int prec = 0;
    if (f.precPresent) {
      prec = f.prec;
      if (prec == 0 && u == 0) {
        pad(f, {}, false);
        return;
      }
    } else if (f.zero && f.widPresent) {
      prec = f.wid;
      if (negative || f.plus || f.space) --prec;  // room for the sign
    }
    // Filled from the right: digits, zeros up to the precision, the
    // prefix, the sign.
    char tmp[kMaxField + 32];
    char* const last = tmp + sizeof tmp;
    char* p = last;
    // Each base with its own loop: a division by a constant is a multiply.
    if (base == 10 && u < 100000000) {
      // The eight digits in one store, the zeros in front left out.
      int count = 0;
      const std::uint64_t text = EightDigits(static_cast<std::uint32_t>(u), count);
      std::memcpy(p - 8, &text, 8);
      p -= count;
    } else if (base == 10) {
      p = core::WriteDecimal(p, u);
    } else {
      do {
        *--p = digits[u % 16];
        u /= 16;
      } while (u != 0);
    }
    while (last - p < prec) *--p = '0';
    if (f.sharp && base == 16) {
      *--p = digits[16];
      *--p = '0';
    }
    if (negative) {
      *--p = '-';
    } else if (f.plus) {
      *--p = '+';
    } else if (f.space) {
      *--p = ' ';
    }
    pad(f, std::string_view(p, static_cast<std::size_t>(last - p)), false);
  }

  bool fixed(const spec& f, double x) {
    // The text with its sign always first, as the general formatter builds it.
    char num[512];
    std::size_t len = 0;
    if (std::isnan(x) || std::isinf(x)) {
      const std::string_view word = std::isnan(x) ? "NaN" : "Inf";
      num[0] = std::isnan(x) || x > 0 ? '+' : '-';
      std::memcpy(num + 1, word.data(), word.size());
      len = 1 + word.size();
      if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
      std::string_view text(num, len);
      // NaN shows a sign only when one is asked for; neither is zero-filled.
      if (std::isnan(x) && !f.space && !f.plus) text.remove_prefix(1);
      pad(f, text, false);
      return true;
    }
    const int prec = f.precPresent ? f.prec : 6;
    num[0] = std::signbit(x) ? '-' : '+';
    len = exactFixed(std::fabs(x), prec, num + 1);
    if (len == 0) {
      const std::to_chars_result r = std::to_chars(num + 1, num + sizeof num, std::fabs(x), std::chars_format::fixed, prec);
      if (r.ec != std::errc()) return false;
      len = static_cast<std::size_t>(r.ptr - num - 1);
    }
    ++len;
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    const std::string_view text(num, len);
    if (f.plus || num[0] != '+') {
      if (f.zero && f.widPresent && f.wid > static_cast<int>(len)) {
        // Sign first, then the zeros.
        put(num[0]);
        fill(f.wid - static_cast<int>(len), '0');
        put(std::string_view(num + 1, len - 1));
        return true;
      }
      pad(f, text, f.zero);
      return true;
    }
    // The text past its sign, without substr's range check and its throw.
    pad(f, std::string_view(num + 1, len - 1), f.zero);
    return true;
  }

  // x (finite, not negative) with prec decimals, rounded half to even on
  // its exact value as to_chars rounds: x is m * 2^e, so x * 10^prec is
  // m * 10^prec shifted by e, which 128 bits hold for x < 2^63 and prec up
  // to 18. The text's length, or 0 outside that range.
  static std::size_t exactFixed(double x, int prec, char* out) {
    if (!(x < 9223372036854775808.0) || prec > 18) return 0;
    static constexpr std::uint64_t kPow10[] = {1,
                                               10,
                                               100,
                                               1000,
                                               10000,
                                               100000,
                                               1000000,
                                               10000000,
                                               100000000,
                                               1000000000,
                                               10000000000,
                                               100000000000,
                                               1000000000000,
                                               10000000000000,
                                               100000000000000,
                                               1000000000000000,
                                               10000000000000000,
                                               100000000000000000,
                                               1000000000000000000};
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const auto biased = static_cast<int>(bits >> 52);
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t m = biased == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int e = biased == 0 ? -1074 : biased - 1075;
    const std::uint64_t scale = kPow10[prec];
    const unsigned __int128 n = static_cast<unsigned __int128>(m) * scale;
    unsigned __int128 q = 0;
    if (e >= 0) {
      q = n << e;
    } else if (e > -120) {
      const int shift = -e;
      q = n >> shift;
      const unsigned __int128 rest = n - (q << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }  // else x * 10^prec is below 1/2: it rounds to 0
    // Mostly q fits a word, whose division is far cheaper.
    const bool narrow = (q >> 64) == 0;
    const auto whole = narrow ? static_cast<std::uint64_t>(q) / scale : static_cast<std::uint64_t>(q / scale);
    auto decimals = narrow ? static_cast<std::uint64_t>(q) % scale : static_cast<std::uint64_t>(q % scale);
    // The whole part's digits counted first, then written from their end;
    // mostly eight digits in one store, the decimals written over the rest.
    char* p = out;
    if (whole < 100000000) {
      int count = 0;
      const std::uint64_t text = LeadingDigits(static_cast<std::uint32_t>(whole), count);
      std::memcpy(p, &text, 8);
      p += count;
    } else {
      p += core::DecimalDigits(whole);
      core::WriteDecimal(p, whole);
    }
    if (prec > 0) {
      *p++ = '.';
      core::WriteDecimalFixed(p, decimals, prec);
      p += prec;
    }
    return static_cast<std::size_t>(p - out);
  }

  // text within the width: on the left unless '-', with zeros when asked;
  // room for the whole field is looked for once. The short copies inline,
  // as in put: a call of each costs as much as the copy.
  [[gnu::flatten]] void pad(const spec& f, std::string_view text, bool zeros) {
    const std::size_t room =
        f.widPresent && f.wid > static_cast<int>(text.size()) ? static_cast<std::size_t>(f.wid) - text.size() : 0;
    if (room + text.size() > kCapacity - n_) {
      overflow_ = true;
      return;
    }
    char* const o = buf_ + n_;
    n_ += room + text.size();
    const char c = zeros ? '0' : ' ';
    if (f.minus) {
      core::CopyShort(o, text.data(), text.size());
      fillBytes(o + text.size(), room, c);
    } else {
      fillBytes(o, room, c);
      core::CopyShort(o + room, text.data(), text.size());
    }
  }
  void fill(int n, char c) {
    if (n <= 0) return;
    if (static_cast<std::size_t>(n) > kCapacity - n_) {
      overflow_ = true;
      return;
    }
    fillBytes(buf_ + n_, static_cast<std::size_t>(n), c);
    n_ += static_cast<std::size_t>(n);
  }
  // Mostly a few columns: word stores beat a call of memset.
  static void fillBytes(char* o, std::size_t n, char c) {
    const std::uint64_t w = 0x0101010101010101u * static_cast<unsigned char>(c);
    if (n >= 8) {
      for (std::size_t k = 0; k + 8 <= n; k += 8) std::memcpy(o + k, &w, 8);
      std::memcpy(o + n - 8, &w, 8);
    } else if (n >= 4) {
      const auto w4 = static_cast<std::uint32_t>(w);
      std::memcpy(o, &w4, 4);
      std::memcpy(o + n - 4, &w4, 4);
    } else if (n > 0) {
      // Three stores that may overlap: a loop here becomes a call of memset.
      o[0] = c;
      o[n / 2] = c;
      o[n - 1] = c;
    }
  }
  [[gnu::flatten]] bool put(const char* s, std::size_t n) {
    if (n > kCapacity - n_) {
      overflow_ = true;
      return false;
    }
    core::CopyShort(buf_ + n_, s, n);
    n_ += n;
    return true;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  bool put(char c) {
    if (n_ == kCapacity) {
      overflow_ = true;
      return false;
    }
    buf_[n_++] = c;
    return true;
  }

  char buf_[kCapacity];
  std::size_t n_ = 0;
  bool overflow_ = false;
};

}  // namespace

// The formats format has read, by their text, for the state group: a
// program mostly formats with a few constant formats, each read once here.
class FormatCache {
 public:
  // The read form of the format s.
  const quickFormat::compiled& Find(const LString& s) {
    const std::size_t h = s.Hash();
    entry& e = slots_[h % kSlots];
    const std::string_view text = s.view();
    if (!e.filled || e.hash != h || e.text.size() != text.size() || !core::SameShort(e.text.data(), text.data(), text.size())) {
      // Empty until whole: an allocation that fails on the way leaves no
      // half-made entry.
      e.filled = false;
      e.form = quickFormat::compile(text);
      e.text.assign(text);
      e.hash = h;
      e.filled = true;
    }
    return e.form;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  struct entry {
    bool filled = false;
    std::size_t hash = 0;
    std::string text;
    quickFormat::compiled form;
  };
  std::array<entry, kSlots> slots_;
};

namespace {

int strFormat(LState& L) {
  const std::string_view format = CheckString(L, 1);
  const std::int64_t avail = GetTop(L) - 1;
  {
    Global& g = *L.G;
    if (!g.formats) g.formats = std::make_shared<FormatCache>();
    const LString& s = *L.reg.array[L.currentFrame->LocalBase].ObjectAs<LString>();
    if (quickFormat quick; quick.run(L, format, g.formats->Find(s), avail)) return pushString(L, quick.text());
  }
  // Only as many values as the format has percents reach the formatter.
  const std::int64_t n = std::min(quickFormat::percentCount(format), avail);
  std::vector<LValue> values;
  for (std::int64_t k = 0; k < n; ++k) values.push_back(Get(L, k + 2));
  std::vector<core::FmtArg> args;
  args.reserve(values.size());
  for (const LValue& v : values) args.emplace_back(v);
  return pushString(L, core::SprintfArgs(format, args));
}

int strHasPrefix(LState& L) {
  const std::string_view s = CheckString(L, 1);
  return pushBool(L, s.starts_with(CheckString(L, 2)));
}

int strHasSuffix(LState& L) {
  const std::string_view s = CheckString(L, 1);
  return pushBool(L, s.ends_with(CheckString(L, 2)));
}

int strIndex(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::size_t at = s.find(CheckString(L, 2));
  return PushNumber(L, at == std::string_view::npos ? -1 : static_cast<double>(at));
}

int strIndexAny(LState& L) {
  const std::string_view s = CheckString(L, 1);
  return PushNumber(L, static_cast<double>(indexAny(s, CheckString(L, 2), false)));
}

int strLastIndex(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::size_t at = s.rfind(CheckString(L, 2));
  return PushNumber(L, at == std::string_view::npos ? -1 : static_cast<double>(at));
}

int strLastIndexAny(LState& L) {
  const std::string_view s = CheckString(L, 1);
  return PushNumber(L, static_cast<double>(indexAny(s, CheckString(L, 2), true)));
}

int strLower(LState& L) { return pushString(L, mapText(CheckString(L, 1), caseMap::kLower)); }
int strUpper(LState& L) { return pushString(L, mapText(CheckString(L, 1), caseMap::kUpper)); }

int strTitle(LState& L) {
  const std::string_view s = CheckString(L, 1);
  std::string out;
  out.reserve(s.size());
  bool afterSeparator = true;
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    if (r.valid()) {
      core::AppendRune(out, afterSeparator ? mapCase(r.r, caseMap::kTitle) : r.r);
    } else {
      out.push_back(s[i]);
    }
    if (r.r < 0x80) {
      const auto c = static_cast<char>(r.r);
      const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      afterSeparator = !word;
    } else {
      afterSeparator = isUnicodeSpace(r.r);
    }
    i += r.width;
  }
  return pushString(L, out);
}

// The longest text any proc builds; rep refuses more.
constexpr std::size_t kMaxText = std::size_t{1} << 31;

int strRep(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::int64_t n = CheckInt(L, 2);
  if (n < 0) ArgError(L, 2, "negative count");
  if (n == 0 || s.empty()) return pushString(L, "");
  if (static_cast<std::uint64_t>(n) > kMaxText / s.size()) L.RaiseError("resulting string too large");
  std::string out;
  out.reserve(s.size() * static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) out += s;
  return pushString(L, out);
}

int strReplace(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view old = CheckString(L, 2);
  const std::string_view repl = CheckString(L, 3);
  std::int64_t n = CheckInt(L, 4);
  if (old == repl || n == 0) return pushString(L, s);
  const std::size_t m = old.empty() ? runeCount(s) + 1 : countOf(s, old);
  if (m == 0) return pushString(L, s);
  if (n < 0 || static_cast<std::uint64_t>(n) > m) n = static_cast<std::int64_t>(m);
  std::string out;
  std::size_t at = 0;
  for (std::int64_t k = 0; k < n; ++k) {
    if (old.empty()) {
      // Before the first character and after each one.
      if (k > 0) {
        const std::size_t w = decodeRune(s, at).width;
        out.append(s.substr(at, w));
        at += w;
      }
      out += repl;
      continue;
    }
    const std::size_t hit = s.find(old, at);
    out.append(s.substr(at, hit - at));
    out += repl;
    at = hit + old.size();
  }
  out.append(s.substr(at));
  return pushString(L, out);
}

int strReverse(LState& L) {
  const std::string_view s = CheckString(L, 1);
  return pushString(L, std::string(s.rbegin(), s.rend()));
}

// The 0-based start of sub and substr: i - 1 from the left, 0 for 0, from
// the end for a negative i, and at least 0.
std::int64_t sliceStart(std::int64_t i, std::int64_t len) {
  if (i > 0) return i - 1;
  if (i == 0) return 0;
  return std::max<std::int64_t>(len + i, 0);
}

int strSub(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const auto len = static_cast<std::int64_t>(s.size());
  const std::int64_t start = sliceStart(CheckInt(L, 2), len);
  std::int64_t j = OptInt(L, 3, -1);
  if (j < 0) j = len + j + 1;
  j = std::clamp<std::int64_t>(j, 0, len);
  if (start < len && j >= start) {
    return pushString(L, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(j - start)));
  }
  return pushString(L, "");
}

int strSubstr(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const auto len = static_cast<std::int64_t>(s.size());
  const std::int64_t start = sliceStart(CheckInt(L, 2), len);
  std::int64_t n = OptInt(L, 3, -1);
  if (n < 0) n = len + n + 1;
  n = std::clamp<std::int64_t>(n, 0, len);
  if (start >= len) return pushString(L, "");
  return pushString(L, s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(n)));
}

enum trimSide { kLeft = 1, kRight = 2, kBoth = 3 };

template <typename InSet>
std::string_view trimBy(std::string_view s, int side, InSet inSet) {
  std::size_t from = 0;
  if (side & kLeft) {
    while (from < s.size()) {
      const Rune r = decodeRune(s, from);
      if (!inSet(r.r)) break;
      from += r.width;
    }
  }
  std::size_t to = s.size();
  if (side & kRight) {
    // The end of the last character outside the set, found walking forward
    // (invalid bytes make a backward walk ambiguous).
    std::size_t keep = from;
    for (std::size_t i = from; i < s.size();) {
      const Rune r = decodeRune(s, i);
      i += r.width;
      if (!inSet(r.r)) keep = i;
    }
    to = keep;
  }
  return s.substr(from, to - from);
}

template <int Side>
int strTrimSet(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const runeSet set(CheckString(L, 2));
  if (set.empty()) return pushString(L, s);
  return pushString(L, trimBy(s, Side, [&set](char32_t r) { return set.contains(r); }));
}

int strTrimSpace(LState& L) { return pushString(L, trimBy(CheckString(L, 1), kBoth, isUnicodeSpace)); }

int strTrimPrefix(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view p = CheckString(L, 2);
  return pushString(L, s.starts_with(p) ? s.substr(p.size()) : s);
}

int strTrimSuffix(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view p = CheckString(L, 2);
  return pushString(L, s.ends_with(p) ? s.substr(0, s.size() - p.size()) : s);
}

// ---- pattern procs ----

// The 0-based start of find and match.
std::size_t patternStart(std::int64_t init, std::size_t len) {
  if (init >= 1) return static_cast<std::size_t>(init - 1);
  if (init == 0) return 0;
  const std::int64_t from = static_cast<std::int64_t>(len) + init;
  return from < 0 ? 0 : static_cast<std::size_t>(from);
}

oam::FindResult findOrRaise(LState& L, std::string_view pattern, std::string_view s, std::size_t offset,
                            std::int64_t limit) {
  oam::FindResult r = oam::Find(pattern, s, offset, limit);
  if (r.Err) L.RaiseError(r.Err->Text());
  return r;
}

std::size_t captureCount(const oam::MatchData& m) { return (m.CaptureLength() - 2) / 2; }

std::string_view wholeMatch(std::string_view s, const oam::MatchData& m) {
  return s.substr(m.Capture(0), m.Capture(1) - m.Capture(0));
}

// Capture k (from 1): a position capture as a num, else the bytes.
LValue captureValue(LState& L, std::string_view s, const oam::MatchData& m, std::size_t k) {
  const std::size_t slot = 2 * k;
  if (m.IsPosCapture(slot)) return LValue::Number(m.Capture(slot));
  const std::size_t from = m.Capture(slot);
  const std::size_t to = std::max<std::size_t>(m.Capture(slot + 1), from);
  return NewString(L, s.substr(from, to - from));
}

// Pushes the captures, or the whole match without any; their count.
int pushCaptures(LState& L, std::string_view s, const oam::MatchData& m) {
  const std::size_t n = captureCount(m);
  if (n == 0) return pushString(L, wholeMatch(s, m));
  checkRoom(L, n, "too many captures");
  for (std::size_t k = 1; k <= n; ++k) Push(L, captureValue(L, s, m, k));
  return static_cast<int>(n);
}

int strFind(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view pattern = CheckString(L, 2);
  const std::int64_t init = OptInt(L, 3, 1);
  if (pattern.empty()) {
    PushNumber(L, 1);
    return 1 + PushNumber(L, 0);
  }
  const std::size_t start = patternStart(init, s.size());
  if (GetTop(L) == 4 && ToBool(L, 4)) {
    const std::size_t at = start > s.size() ? std::string_view::npos : s.find(pattern, start);
    if (at == std::string_view::npos) {
      Push(L, LNil);
      return 1;
    }
    PushNumber(L, static_cast<double>(at + 1));
    return 1 + PushNumber(L, static_cast<double>(at + pattern.size()));
  }
  const oam::FindResult r = findOrRaise(L, pattern, s, start, 1);
  if (r.Matches.empty()) {
    Push(L, LNil);
    return 1;
  }
  const oam::MatchData& m = r.Matches.front();
  const std::size_t n = captureCount(m);
  checkRoom(L, n + 2, "too many captures");
  PushNumber(L, m.Capture(0) + 1.0);
  PushNumber(L, m.Capture(1));
  for (std::size_t k = 1; k <= n; ++k) Push(L, captureValue(L, s, m, k));
  return static_cast<int>(n + 2);
}

int strMatch(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view pattern = CheckString(L, 2);
  const std::size_t start = patternStart(OptInt(L, 3, 1), s.size());
  const oam::FindResult r = findOrRaise(L, pattern, s, start, 1);
  if (r.Matches.empty()) return 0;
  return pushCaptures(L, s, r.Matches.front());
}

// The matches of a pattern over a subject, taken as they are found; a
// pattern whose matching can fail (a back-reference) has every match found
// first, so that its error is raised before any match is used. Raises a
// pattern's error.
class matchStream {
 public:
  matchStream(LState& L, std::string_view pattern, std::string_view s, std::int64_t limit)
      : searcher_(pattern, s, 0), limit_(limit) {
    if (searcher_.Err()) L.RaiseError(searcher_.Err()->Text());
    if (!searcher_.MatchingCanFail()) return;
    eager_ = true;
    for (oam::MatchData m; found_.size() != static_cast<std::size_t>(limit_) && searcher_.Next(m);) found_.push_back(m);
    if (searcher_.Err()) L.RaiseError(searcher_.Err()->Text());
  }

  // The next match; false when there is none left.
  bool next(oam::MatchData& m) {
    if (eager_) {
      if (pos_ >= found_.size()) return false;
      m = found_[pos_++];
      return true;
    }
    if (taken_ == limit_ || !searcher_.Next(m)) return false;
    ++taken_;
    return true;
  }

 private:
  oam::Searcher searcher_;
  std::int64_t limit_;  // negative: no limit
  std::int64_t taken_ = 0;
  bool eager_ = false;
  std::vector<oam::MatchData> found_;
  std::size_t pos_ = 0;
};

// The state of one gmatch loop. The subject is kept, so its bytes stay
// where the stream reads them.
class strMatchData final : public UserValue {
 public:
  strMatchData(LValue subject, matchStream found) : str(subject), matches(std::move(found)) {}
  void Trace(GcMarker& marker) const override { marker.Mark(str); }

  LValue str;
  matchStream matches;
};

// ---- gsub ----

// The text of %d in a replacement: 0 the whole match, 1 capture 1 or the
// whole match when there is none, d capture d.
std::string capturedString(LState& L, std::string_view s, const oam::MatchData& m, int d) {
  const std::size_t n = captureCount(m);
  if (d == 0 || (d == 1 && n == 0)) return std::string(wholeMatch(s, m));
  if (static_cast<std::size_t>(d) > n) L.RaiseError("invalid capture index");
  const std::size_t slot = 2 * static_cast<std::size_t>(d);
  if (m.IsPosCapture(slot)) return std::to_string(m.Capture(slot));
  const std::size_t from = m.Capture(slot);
  return std::string(s.substr(from, std::max<std::size_t>(m.Capture(slot + 1), from) - from));
}

std::optional<std::string> strGsubStr(LState& L, std::string_view s, const oam::MatchData& m, std::string_view repl) {
  flagScanner sc('%', "", "", repl);
  while (auto c = sc.Next()) {
    if (sc.ChangeFlag) continue;
    if (!sc.HasFlag) {
      sc.AppendChar(*c);
      continue;
    }
    sc.HasFlag = false;
    if (*c >= '0' && *c <= '9') {
      sc.AppendString(capturedString(L, s, m, *c - '0'));
    } else {
      sc.AppendChar('%');
      sc.AppendChar(*c);
    }
  }
  return std::move(sc.buf);
}

// The key of a list replacement and the arguments of a proc replacement:
// capture 1 (all captures for a proc), or the whole match.
std::optional<std::string> replacementText(const LValue& v) {
  if (!LVAsBool(v)) return std::nullopt;
  return LVAsString(v);
}

std::optional<std::string> strGsubOAList(LState& L, std::string_view s, const oam::MatchData& m, const LValue& list) {
  LValue v;
  if (captureCount(m) == 0) {
    v = GetField(L, list, wholeMatch(s, m));
  } else if (m.IsPosCapture(2)) {
    v = GetOAList(L, list, LValue::Number(m.Capture(2)));
  } else {
    const std::size_t from = m.Capture(2);
    v = GetField(L, list, s.substr(from, std::max<std::size_t>(m.Capture(3), from) - from));
  }
  return replacementText(v);
}

std::optional<std::string> strGsubFunc(LState& L, std::string_view s, const oam::MatchData& m, const LValue& fn) {
  const std::size_t n = std::max<std::size_t>(captureCount(m), 1);
  checkRoom(L, n + 1, "too many captures");
  Push(L, fn);
  const int nargs = pushCaptures(L, s, m);
  Call(L, nargs, 1);
  const LValue result = Get(L, -1);
  std::optional<std::string> text = replacementText(result);
  Pop(L, 1);
  return text;
}

int strGsub(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view pattern = CheckString(L, 2);
  CheckTypes(L, 3, {LValueType::kString, LValueType::kList, LValueType::kProc});
  const LValue repl = CheckAny(L, 3);
  const std::int64_t limit = OptInt(L, 4, -1);
  matchStream matches(L, pattern, s, limit);
  // The text is built in one buffer as the matches come; no proc or
  // "__index" can see it before it is done.
  const auto [replText, isText] = repl.assertString();
  const bool constant = isText && replText.find('%') == std::string_view::npos;
  std::string out;
  std::size_t at = 0;
  std::size_t count = 0;
  for (oam::MatchData m; matches.next(m);) {
    if (count++ == 0) out.reserve(s.size());
    std::optional<std::string> text;
    if (constant) {
      out.append(s.substr(at, m.Capture(0) - at));
      out += replText;
      at = m.Capture(1);
      continue;
    }
    if (isText) {
      text = strGsubStr(L, s, m, replText);
    } else if (repl.Type() == LValueType::kList) {
      text = strGsubOAList(L, s, m, repl);
    } else {
      text = strGsubFunc(L, s, m, repl);
    }
    if (!text) continue;
    out.append(s.substr(at, m.Capture(0) - at));
    out += *text;
    at = m.Capture(1);
  }
  if (count == 0) {
    pushString(L, s);
    return 1 + PushNumber(L, 0);
  }
  out.append(s.substr(at));
  pushString(L, out);
  return 1 + PushNumber(L, static_cast<double>(count));
}

// ---- regular expressions ----

struct rxMatch {
  std::size_t start, end;
  std::vector<re2::StringPiece> groups;  // group 0 the whole match; empty data for a group that took no part
};

// The successive matches, left to right; an empty match right at the end of
// the previous match is skipped.
std::vector<rxMatch> allMatches(const RE2& re, std::string_view s, bool withGroups) {
  std::vector<rxMatch> out;
  const int ngroups = withGroups ? re.NumberOfCapturingGroups() + 1 : 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(ngroups));
  const re2::StringPiece text(s.data(), s.size());
  std::size_t pos = 0;
  std::optional<std::size_t> prevEnd;
  while (pos <= s.size()) {
    if (!re.Match(text, pos, s.size(), RE2::UNANCHORED, groups.data(), ngroups)) break;
    const auto start = static_cast<std::size_t>(groups[0].data() - s.data());
    const std::size_t end = start + groups[0].size();
    bool accept = true;
    if (end == start) {
      if (prevEnd == start) accept = false;
      pos = start < s.size() ? start + decodeRune(s, start).width : start + 1;
    } else {
      pos = end;
    }
    prevEnd = end;
    if (accept) out.push_back(rxMatch{start, end, groups});
  }
  return out;
}

std::unique_ptr<RE2> compileRx(std::string_view rx) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(rx.data(), rx.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

int strPrxMatch(LState& L) {
  const std::string_view rx = CheckString(L, 1);
  const std::string_view s = CheckString(L, 2);
  const std::unique_ptr<RE2> re = compileRx(rx);
  if (re == nullptr) return 0;
  const std::vector<rxMatch> found = allMatches(*re, s, false);
  if (found.empty()) return 0;
  LOAList* list = NewOAList(L);
  for (std::size_t k = 0; k < found.size(); ++k) {
    RawSetInt(list, static_cast<std::int64_t>(k + 1), LValue::Number(static_cast<double>(found[k].start)));
  }
  Push(L, LValue(list));
  return 1;
}

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// repl with $name, ${name} and $$ expanded for one match.
void expandRepl(std::string& out, std::string_view repl, const RE2& re, const rxMatch& m) {
  for (std::size_t i = 0; i < repl.size();) {
    const char c = repl[i];
    if (c != '$' || i + 1 >= repl.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (repl[i + 1] == '$') {
      out.push_back('$');
      i += 2;
      continue;
    }
    std::string_view name;
    std::size_t next = i + 1;
    if (repl[i + 1] == '{') {
      std::size_t k = i + 2;
      while (k < repl.size() && isNameByte(repl[k])) ++k;
      if (k < repl.size() && repl[k] == '}' && k > i + 2) {
        name = repl.substr(i + 2, k - i - 2);
        next = k + 1;
      }
    } else {
      std::size_t k = i + 1;
      while (k < repl.size() && isNameByte(repl[k])) ++k;
      name = repl.substr(i + 1, k - i - 1);
      next = k;
    }
    if (name.empty()) {
      out.push_back('$');  // not followed by a name: copied as it is
      ++i;
      continue;
    }
    int group = -1;
    if (std::all_of(name.begin(), name.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      if (name.size() <= 9) group = std::stoi(std::string(name));
    } else {
      const auto& named = re.NamedCapturingGroups();
      if (auto it = named.find(std::string(name)); it != named.end()) group = it->second;
    }
    if (group >= 0 && static_cast<std::size_t>(group) < m.groups.size() && m.groups[static_cast<std::size_t>(group)].data() != nullptr) {
      const re2::StringPiece& g = m.groups[static_cast<std::size_t>(group)];
      out.append(g.data(), g.size());
    }
    i = next;
  }
}

int strPrxChange(LState& L) {
  const std::string_view rx = CheckString(L, 1);
  const std::string_view s = CheckString(L, 2);
  const std::string_view repl = CheckString(L, 3);
  const std::unique_ptr<RE2> re = compileRx(rx);
  if (re == nullptr) return 0;
  const std::vector<rxMatch> found = allMatches(*re, s, true);
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  for (const rxMatch& m : found) {
    out.append(s.substr(at, m.start - at));
    expandRepl(out, repl, *re, m);
    at = m.end;
  }
  out.append(s.substr(at));
  return pushString(L, out);
}

// ---- word scanning ----

// The delimiter bytes: the low 8 bits of each character of delims (an
// invalid byte stands for itself).
std::bitset<256> delimiterSet(std::string_view delims) {
  std::bitset<256> set;
  for (std::size_t i = 0; i < delims.size();) {
    const Rune r = decodeRune(delims, i);
    set.set(r.valid() ? (r.r & 0xFF) : static_cast<unsigned char>(delims[i]));
    i += r.width;
  }
  return set;
}

int strScan(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view delims = CheckString(L, 2);
  return pushString(L, Scan(CheckInt(L, 3), s, delims));
}

int strScanAll(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view delims = CheckString(L, 2);
  const std::vector<std::string> words = ScanAll(s, delims);
  LOAList* list = NewOAList(L);
  Push(L, LValue(list));
  for (std::size_t k = 0; k < words.size(); ++k) {
    RawSetInt(list, static_cast<std::int64_t>(k + 1), NewString(L, words[k]));
  }
  return 1;
}

constexpr LibProc kStringProcs[] = {
    // plain
    {"after", strAfter},
    {"before", strBefore},
    {"byte", strByte},
    {"char", strChar},
    {"contains", strContains},
    {"containsany", strContainsAny},
    {"count", strCount},
    {"dump", strDump},
    {"format", strFormat},
    {"hasprefix", strHasPrefix},
    {"hassuffix", strHasSuffix},
    {"index", strIndex},
    {"indexany", strIndexAny},
    {"lastindex", strLastIndex},
    {"lastindexany", strLastIndexAny},
    {"length", strLen},
    {"len", strLen},
    {"lower", strLower},
    {"rep", strRep},
    {"replace", strReplace},
    {"reverse", strReverse},
    {"sub", strSub},
    {"substr", strSubstr},
    {"trim", strTrimSet<kBoth>},
    {"trimleft", strTrimSet<kLeft>},
    {"trimprefix", strTrimPrefix},
    {"trimright", strTrimSet<kRight>},
    {"trimspace", strTrimSpace},
    {"trimsuffix", strTrimSuffix},
    {"title", strTitle},
    {"upper", strUpper},
    // patterns
    {"find", strFind},
    {"gsub", strGsub},
    {"match", strMatch},
    // regular expressions and scanning
    {"prxmatch", strPrxMatch},
    {"prxchange", strPrxChange},
    {"scan", strScan},
    {"scanall", strScanAll},
};

}  // namespace

LibProcs stringLibProcs() { return kStringProcs; }

int strGmatch(LState& L) {
  const std::string_view s = CheckString(L, 1);
  const std::string_view pattern = CheckString(L, 2);
  matchStream matches(L, pattern, s, -1);
  LUserData* ud = NewUserData(L);
  ud->Value = std::make_unique<strMatchData>(Get(L, 1), std::move(matches));
  Push(L, Get(L, UpvalueIndex(1)));
  Push(L, LValue(ud));
  return 2;
}

int strGmatchIter(LState& L) {
  LUserData* ud = CheckUserData(L, 1);
  // The class is final: comparing the type is the cast's whole test.
  UserValue* const value = ud->Value.get();
  auto* state = value != nullptr && typeid(*value) == typeid(strMatchData) ? static_cast<strMatchData*>(value) : nullptr;
  if (state == nullptr) ArgError(L, 1, "gmatch state expected");
  oam::MatchData m;
  if (!state->matches.next(m)) return 0;
  return pushCaptures(L, state->str.assertString().first, m);
}

std::string hexDump(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t line = 0; line < s.size(); line += 16) {
    const std::size_t n = std::min<std::size_t>(16, s.size() - line);
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(line >> shift) & 0xF]);
    out += "  ";
    for (std::size_t k = 0; k < 16; ++k) {
      if (k < n) {
        const auto b = static_cast<unsigned char>(s[line + k]);
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
        out.push_back(' ');
      } else {
        out += "   ";
      }
      if (k == 7 || k == 15) out.push_back(' ');
    }
    out.push_back('|');
    for (std::size_t k = 0; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[line + k]);
      out.push_back(b < 32 || b > 126 ? '.' : static_cast<char>(b));
    }
    out += "|\n";
  }
  return out;
}

std::string Scan(std::int64_t n, std::string_view s, std::string_view delims) {
  if (n == 0 || s.empty() || delims.empty()) return "";
  const std::bitset<256> delim = delimiterSet(delims);
  auto isDelim = [&](std::size_t i) { return delim[static_cast<unsigned char>(s[i])]; };
  // The magnitude as unsigned, so the most negative count stays defined.
  const std::uint64_t want = n > 0 ? static_cast<std::uint64_t>(n) : 0 - static_cast<std::uint64_t>(n);
  std::uint64_t seen = 0;
  if (n > 0) {
    for (std::size_t i = 0; i < s.size();) {
      if (isDelim(i)) {
        ++i;
        continue;
      }
      const std::size_t from = i;
      while (i < s.size() && !isDelim(i)) ++i;
      if (++seen == want) return std::string(s.substr(from, i - from));
    }
    return "";
  }
  for (std::size_t i = s.size(); i > 0;) {
    if (isDelim(i - 1)) {
      --i;
      continue;
    }
    const std::size_t to = i;
    while (i > 0 && !isDelim(i - 1)) --i;
    if (++seen == want) return std::string(s.substr(i, to - i));
  }
  return "";
}

std::vector<std::string> ScanAll(std::string_view s, std::string_view delims) {
  std::vector<std::string> words;
  if (s.empty() || delims.empty()) return words;
  const std::bitset<256> delim = delimiterSet(delims);
  for (std::size_t i = 0; i < s.size();) {
    if (delim[static_cast<unsigned char>(s[i])]) {
      ++i;
      continue;
    }
    const std::size_t from = i;
    while (i < s.size() && !delim[static_cast<unsigned char>(s[i])]) ++i;
    words.emplace_back(s.substr(from, i - from));
  }
  return words;
}

}  // namespace oa
