/*
 * Formats values as text in the manner of printf, and supplies the quoting, number and ASCII
 * helpers around it. SprintfArgs walks the format, fills the flags of a Printer for each directive
 * and lets PrintArg choose a routine by the argument's kind; the routines append to one shared
 * buffer. Lists, maps, JSON and arguments with their own formatting call PrintArg again with a
 * depth, which changes how nil values and record pointers look. Mistakes in a format don't fail:
 * they become visible "%!" marks in the output. Text is treated as UTF-8, and invalid bytes are
 * handled one at a time.
 */
#include "common/core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/core/duration.h"

namespace core {

namespace {

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;
// Index 16 holds the letter of the hex prefix, so digits[16] gives "x" or "X" in the same case as
// the digits.
constexpr char kLowerHex[] = "0123456789abcdefx";
constexpr char kUpperHex[] = "0123456789ABCDEFX";

// ---------------------------------------------------------------------------
// UTF-8

// Decodes the rune at s[i]; a byte that does not start a valid, shortest
// encoding of a rune (surrogates and values above U+10FFFF included) gives
// kRuneError with width 1.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t* r) {
  // The caller must pass an i inside the text. The width returned is at least 1, so loops that add
  // it to i make progress on broken input too.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *r = b0;
    return 1;
  }
  // Gives the six payload bits of a following byte, or -1 when the text ends or the byte is not of
  // the form 10xxxxxx.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  *r = kRuneError;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 1;
    *r = ((b0 & 0x1F) << 6) | c1;
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return 1;
    // The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C = 0x20AC. The range check below refuses
    // overlong forms and surrogates, which the bit pattern alone would let through.
    char32_t v = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 1;
    *r = v;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 1;
    char32_t v = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    // The first test refuses overlong forms; the second is needed because a lead byte of F4 can
    // still reach past U+10FFFF.
    if (v < 0x10000 || v > kMaxRune) return 1;
    *r = v;
    return 4;
  }
  return 1;
}

}  // namespace

void AppendRune(std::string& out, char32_t r) {
  // Values that have no UTF-8 form are replaced first, so what is appended is valid UTF-8 whatever
  // the caller passes.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  char32_t r;
  // An invalid byte counts as one rune, matching the single replacement sign it is usually shown
  // as.
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i, &r)) ++n;
  return n;
}

// Printable runes: letters, marks, numbers, punctuation, symbols and the
// ASCII blank. Controls, other spaces, format characters, surrogates,
// private-use runes and noncharacters are not.
bool IsPrint(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;  // DEL, C1 controls, no-break space
  struct Range {
    char32_t lo, hi;
  };
  // Must stay sorted and free of overlaps, because the loop below stops at the first range that
  // begins above r.
  static constexpr Range kNotPrint[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
      {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
      {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
      {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF, by looking at the
  // low 16 bits only.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const Range& g : kNotPrint) {
    if (r < g.lo) return true;
    if (r <= g.hi) return false;
  }
  return true;
}

void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out.push_back(kLowerHex[c >> 4]);
  out.push_back(kLowerHex[c & 0xF]);
}

// The escaped form of one rune inside quotes.
void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  // Comes before the printable test, since the quote and the backslash are printable and would be
  // copied bare. Only the quote in use is escaped: a double quote inside single quotes stays as it
  // is.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  // With ascii_only, printable runes from 0x80 up fall through to the numeric escapes.
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  const bool small = r < 0x10000;
  out += small ? "\\u" : "\\U";
  for (int shift = small ? 12 : 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
}

std::string QuoteWith(std::string_view text, bool ascii_only) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  char32_t r;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t w = DecodeRune(text, i, &r);
    // The width tells a broken byte from a real U+FFFD, which takes three bytes. The broken byte
    // 0xFF is written as \xff, so its value is not lost.
    if (r == kRuneError && w == 1) {
      AppendHexByte(out, static_cast<unsigned char>(text[i]));
    } else {
      AppendEscapedRune(out, r, '"', ascii_only);
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// True when the text can stand between backquotes unchanged.
bool CanBackquote(std::string_view s) {
  char32_t r;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = DecodeRune(s, i, &r);
    i += w;
    // A wide rune is acceptable unless it is the byte order mark, which would be invisible in the
    // output.
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    // A real U+FFFD has width 3 and was handled above, so kRuneError here means an invalid byte.
    // Line breaks are refused as control characters; the tab is the one exception.
    if (r == kRuneError || r == '`' || r == 0x7F || (r < ' ' && r != '\t')) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Floating point

// The decimal digits of a double: value = 0.d1d2d3... * 10^dp, no trailing
// zeros; zero has no digits.
struct Digits {
  std::string d;
  int dp = 0;
};

// Digits from to_chars' scientific form; prec < 0 gives the shortest.
Digits ScientificDigits(double v, int prec, bool f32) {
  // Room for the sign, the point, the exponent and every requested digit;
  // a large precision gets a buffer of its own.
  const std::size_t need = static_cast<std::size_t>(std::max(prec, 0)) + 40;
  char small[64];
  std::string big;
  char* first = small;
  // The stack buffer serves precisions up to 24; beyond that the string is sized to the request,
  // so to_chars has room in both cases.
  if (need > sizeof small) {
    big.resize(need);
    first = big.data();
  }
  char* last = first + std::max(need, sizeof small);
  std::to_chars_result res;
  if (prec < 0) {
    // The shortest form depends on the type. A float 0.1 treated as a double would come out as
    // 0.10000000149011612, so it is narrowed back first.
    res = f32 ? std::to_chars(first, last, static_cast<float>(v), std::chars_format::scientific)
              : std::to_chars(first, last, v, std::chars_format::scientific);
  } else {
    res = std::to_chars(first, last, v, std::chars_format::scientific, prec);
  }
  std::string_view s(first, static_cast<std::size_t>(res.ptr - first));
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  Digits out;
  std::size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') out.d.push_back(c);
  }
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus has to be skipped by hand.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (!out.d.empty() && out.d.back() == '0') out.d.pop_back();
  // The scientific form has one digit before the point while Digits has none, hence the extra 1:
  // "1.234e+03" becomes dp = 4. Zero lost its digits just above and gets dp = 0.
  out.dp = out.d.empty() ? 0 : exp + 1;
  return out;
}

void AppendE(std::string& out, const Digits& g, int prec, char e) {
  // Here prec counts digits after the point, and zeros fill in when g has fewer. Digits "1234"
  // with dp 4 and prec 3 give 1.234e+03.
  const int nd = static_cast<int>(g.d.size());
  out.push_back(nd == 0 ? '0' : g.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(nd, prec + 1);
    if (i < m) {
      out.append(g.d, static_cast<std::size_t>(i), static_cast<std::size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out.push_back('0');
  }
  out.push_back(e);
  int exp = nd == 0 ? 0 : g.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, as in e+06.
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Digits& g, int prec) {
  const int nd = static_cast<int>(g.d.size());
  if (g.dp > 0) {
    int m = std::min(nd, g.dp);
    out.append(g.d, 0, static_cast<std::size_t>(m));
    // Zeros stand in for integer places beyond the stored digits: "1" with dp 6 becomes 100000.
    for (; m < g.dp; ++m) out.push_back('0');
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      // Maps a decimal place to a digit index. For 0.05 (d = "5", dp = -1) place 1 gives -1,
      // outside the digits, so a zero; place 2 gives 0, the 5.
      int j = g.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? g.d[static_cast<std::size_t>(j)] : '0');
    }
  }
}

std::string FormatFloatImpl(double v, char fmt, int prec, bool f32) {
  // Handled before anything else, so the digit code below sees finite values only and the
  // upper-case step can't touch these names.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const bool upper = fmt == 'E' || fmt == 'G' || fmt == 'F';
  const char lower = static_cast<char>(upper ? fmt - 'A' + 'a' : fmt);
  std::string out;
  if (lower == 'e' || lower == 'f') {
    const auto form = lower == 'e' ? std::chars_format::scientific : std::chars_format::fixed;
    // A double can have 309 digits before the point in fixed form; the extra 400 covers that, the
    // sign, and the long run of leading zeros of tiny values.
    std::string buf(static_cast<std::size_t>(std::max(prec, 0)) + 400, '\0');
    char* first = buf.data();
    char* last = buf.data() + buf.size();
    std::to_chars_result res;
    if (prec >= 0) {
      res = std::to_chars(first, last, v, form, prec);
    } else if (f32) {
      res = std::to_chars(first, last, static_cast<float>(v), form);
    } else {
      res = std::to_chars(first, last, v, form);
    }
    out.assign(first, res.ptr);
  } else {
    // 'g': exponent form when the exponent is below -4 or at least the
    // precision (6 for the shortest form).
    const bool shortest = prec < 0;
    // A %g precision counts significant digits, and at least one is needed, so 0 acts as 1.
    if (!shortest && prec == 0) prec = 1;
    // Scientific form has one digit before the point, so prec significant digits means prec - 1
    // after it.
    Digits g = ScientificDigits(v, shortest ? -1 : prec - 1, f32);
    const int nd = static_cast<int>(g.d.size());
    if (shortest) prec = nd;
    int eprec = shortest ? 6 : prec;
    if (!shortest && eprec > nd && nd >= g.dp) eprec = nd;
    // signbit also catches negative zero, which a comparison with 0 would miss; it prints as -0.
    if (std::signbit(v)) out.push_back('-');
    const int exp = g.dp - 1;
    // In shortest form 100000 has exponent 5 and stays plain, while 1000000 has exponent 6 and
    // prints as 1e+06.
    if (exp < -4 || exp >= eprec) {
      AppendE(out, g, std::min(prec, nd) - 1, 'e');
    } else {
      // Cutting the precision to the digits at hand keeps trailing zeros out: 100.5 with precision
      // 10 has four digits, three of them before the point, so one decimal is written.
      if (prec > g.dp) prec = nd;
      AppendF(out, g, std::max(prec - g.dp, 0));
    }
  }
  if (upper) std::replace(out.begin(), out.end(), 'e', 'E');
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// The formatter

namespace detail {

constexpr int kMaxWidth = 1000000;

// State of one directive. For %v the plus and sharp flags are moved into plus_v and sharp_v, so
// number routines don't take the "+" of "%+v" as a request for a sign.
struct Flags {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool plus_v = false, sharp_v = false;
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Gathers the output in buf while f describes the current directive. Routines that change f for a
// moment put it back before returning, because later elements of a list read the same flags.
class Printer {
 public:
  std::string buf;
  Flags f;

  void PrintArg(const FmtArg& arg, char32_t verb, int depth);
  void BadVerb(const FmtArg& arg, char32_t verb, int depth);

 private:
  void WritePadding(int n) {
    if (n <= 0) return;
    buf.append(static_cast<std::size_t>(n), f.zero ? '0' : ' ');
  }
  void Pad(std::string_view s) {
    if (!f.wid_present || f.wid == 0) {
      buf += s;
      return;
    }
    // Width is measured in runes, so a two-byte letter fills one column. Text already wider than
    // the width gives a negative count, which WritePadding ignores.
    int width = f.wid - static_cast<int>(RuneCount(s));
    if (!f.minus) {
      WritePadding(width);
      buf += s;
    } else {
      buf += s;
      WritePadding(width);
    }
  }
  // Padding is always with blanks for these; zero filling, where wanted,
  // is part of the text already.
  void PadBlank(std::string_view s) {
    bool zero = f.zero;
    f.zero = false;
    Pad(s);
    f.zero = zero;
  }

  std::string_view Truncate(std::string_view s) const {
    if (!f.prec_present) return s;
    std::size_t i = 0;
    char32_t r;
    // Precision counts runes here, so the cut can't fall inside a multi-byte character.
    for (int n = 0; n < f.prec && i < s.size(); ++n) i += DecodeRune(s, i, &r);
    return s.substr(0, i);
  }

  void FmtInteger(std::uint64_t u, bool negative, int base, char32_t verb, bool upper);
  void FmtFloat(double v, bool f32, char verb, int prec);
  void FmtText(std::string_view s, char32_t verb, const FmtArg& arg, int depth);
  void FmtHex(std::string_view s, bool upper);
  void FmtNil(const FmtArg& arg, char32_t verb, int depth);
  void FmtBool(bool b, char32_t verb, const FmtArg& arg, int depth);
  void FmtSignedOrUnsigned(const FmtArg& arg, std::uint64_t u, bool negative, char32_t verb, int depth);
  void FmtSigned(const FmtArg& arg, std::int64_t v, char32_t verb, int depth) {
    // The magnitude in unsigned arithmetic keeps INT64_MIN exact.
    const std::uint64_t mag = v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    FmtSignedOrUnsigned(arg, mag, v < 0, verb, depth);
  }
  void FmtPointer(const FmtArg& arg, std::uint64_t address, char32_t verb, int depth);
  void FmtJson(const FmtArg& arg, const nlohmann::json& j, char32_t verb, int depth);
  void FmtElements(const FmtArg& arg, char32_t verb, int depth, bool is_map);
};

// Builds the number backwards, lowest digit first, then the prefix and sign, and reverses it at
// the end. For 255 with %#x the steps are "ff", "ffx", "ffx0" and finally "0xff".
void Printer::FmtInteger(std::uint64_t u, bool negative, int base, char32_t verb, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  int prec = 0;
  if (f.prec_present) {
    prec = f.prec;
    // An explicit precision of 0 prints the value 0 as nothing, leaving only the width in blanks.
    if (prec == 0 && u == 0) {
      PadBlank("");
      return;
    }
  } else if (f.zero && f.wid_present) {
    // Zero filling is done as a minimum digit count so that the zeros land after the sign: -42
    // with %05d gets four digits and becomes -0042. An explicit precision takes the other branch
    // and switches this off.
    prec = f.wid;
    if (negative || f.plus || f.space) --prec;  // room for the sign
  }
  std::string s;
  if (verb == 'c') {
    AppendRune(s, u > kMaxRune ? kRuneError : static_cast<char32_t>(u));
    Pad(s);
    return;
  }
  do {
    s.push_back(digits[u % static_cast<unsigned>(base)]);
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  while (static_cast<int>(s.size()) < prec) s.push_back('0');
  if (f.sharp) {
    if (base == 2) {
      s += "b0";
    } else if (base == 8 && s.back() != '0') {
      s.push_back('0');
    } else if (base == 16) {
      s.push_back(digits[16]);
      s.push_back('0');
    }
  }
  if (verb == 'O') s += "o0";
  if (negative) {
    s.push_back('-');
  } else if (f.plus) {
    s.push_back('+');
  } else if (f.space) {
    s.push_back(' ');
  }
  std::reverse(s.begin(), s.end());
  // Pads with blanks even when the zero flag is set; Pad would put more zeros in front of the sign
  // or the prefix.
  PadBlank(s);
}

void Printer::FmtFloat(double v, bool f32, char verb, int prec) {
  if (f.prec_present) prec = f.prec;
  std::string num = FormatFloatImpl(v, verb, prec, f32);
  // From here on num starts with a sign, real or provisional, so the tests below can look at fixed
  // positions. A provisional plus is removed again unless a flag asks for it.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are never zero-filled; NaN shows a sign only
    // when one is asked for.
    if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
    PadBlank(num);
    return;
  }
  if (f.plus || num[0] != '+') {
    // 3.14159 with %+08.2f is "+3.14" first; the plus goes out, then three zeros, then the rest,
    // giving +0003.14.
    if (f.zero && f.wid_present && f.wid > static_cast<int>(num.size())) {
      // Sign first, then the zeros.
      buf.push_back(num[0]);
      WritePadding(f.wid - static_cast<int>(num.size()));
      buf.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Printer::FmtHex(std::string_view s, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  int length = static_cast<int>(s.size());
  // For hex output the precision limits bytes, not runes, which is why FmtText passes the text
  // here without Truncate.
  if (f.prec_present && f.prec < length) length = f.prec;
  int width = 2 * length;
  if (width == 0) {
    if (f.wid_present) WritePadding(f.wid);
    return;
  }
  // Works out the final length before writing, because the output goes straight to buf. Two bytes
  // take 4 columns plain, 5 with spaces, 6 with one prefix, and 9 with spaces and a prefix on each
  // byte.
  if (f.space) {
    if (f.sharp) width *= 2;
    width += length - 1;
  } else if (f.sharp) {
    width += 2;
  }
  if (f.wid_present && f.wid > width && !f.minus) WritePadding(f.wid - width);
  if (f.sharp) {
    buf.push_back('0');
    buf.push_back(digits[16]);
  }
  for (int i = 0; i < length; ++i) {
    if (f.space && i > 0) {
      buf.push_back(' ');
      if (f.sharp) {
        buf.push_back('0');
        buf.push_back(digits[16]);
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    buf.push_back(digits[c >> 4]);
    buf.push_back(digits[c & 0xF]);
  }
  if (f.wid_present && f.wid > width && f.minus) WritePadding(f.wid - width);
}

void Printer::FmtText(std::string_view s, char32_t verb, const FmtArg& arg, int depth) {
  switch (verb) {
    case 'v':
    case 's':
      Pad(Truncate(s));
      return;
    case 'q': {
      std::string_view t = Truncate(s);
      // Backquotes are used only where the text can stand between them unchanged; otherwise %#q
      // falls back to the escaped form.
      if (f.sharp && CanBackquote(t)) {
        std::string q = "`";
        q += t;
        q.push_back('`');
        Pad(q);
      } else {
        Pad(QuoteWith(t, f.plus));
      }
      return;
    }
    case 'x':
    case 'X':
      FmtHex(s, verb == 'X');
      return;
    default:
      BadVerb(arg, verb, depth);
  }
}

void Printer::FmtNil(const FmtArg& arg, char32_t verb, int depth) {
  // Inside lists and maps an absent value is "<nil>" whatever the verb.
  if (verb == 'v' || depth > 0) {
    Pad("<nil>");
  } else {
    // At the top level a nil under another verb is marked, for example %!d(<nil>).
    BadVerb(arg, verb, depth);
  }
}

void Printer::FmtBool(bool b, char32_t verb, const FmtArg& arg, int depth) {
  if (verb == 't' || verb == 'v') {
    Pad(b ? "true" : "false");
  } else {
    BadVerb(arg, verb, depth);
  }
}

void Printer::FmtSignedOrUnsigned(const FmtArg& arg, std::uint64_t u, bool negative, char32_t verb, int depth) {
  switch (verb) {
    case 'v':
    case 'd': FmtInteger(u, negative, 10, verb, false); return;
    case 'b': FmtInteger(u, negative, 2, verb, false); return;
    case 'o':
    case 'O': FmtInteger(u, negative, 8, verb, false); return;
    case 'x': FmtInteger(u, negative, 16, verb, false); return;
    case 'X': FmtInteger(u, negative, 16, verb, true); return;
    case 'c':
      // A negative number is no code point and shows as the replacement character. Its magnitude
      // must not be used, or -65 would print as A.
      FmtInteger(negative ? std::uint64_t{kRuneError} : u, false, 10, 'c', false);
      return;
    case 'q':
      Pad(QuoteRune(negative || u > kMaxRune ? kRuneError : static_cast<char32_t>(u), f.plus));
      return;
    case 'U': {
      if (negative) {
        BadVerb(arg, verb, depth);
        return;
      }
      std::string s = "U+";
      std::string hex;
      std::uint64_t v = u;
      do {
        hex.push_back(kUpperHex[v % 16]);
        v /= 16;
      } while (v != 0);
      // At least four digits are shown, and a precision can only raise that: 65 gives U+0041, and
      // with the sharp flag U+0041 'A'.
      int prec = f.prec_present && f.prec > 4 ? f.prec : 4;
      while (static_cast<int>(hex.size()) < prec) hex.push_back('0');
      std::reverse(hex.begin(), hex.end());
      s += hex;
      if (f.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
        s += " '";
        AppendRune(s, static_cast<char32_t>(u));
        s.push_back('\'');
      }
      PadBlank(s);
      return;
    }
    default:
      BadVerb(arg, verb, depth);
  }
}

void Printer::FmtPointer(const FmtArg& arg, std::uint64_t address, char32_t verb, int depth) {
  auto hex0x = [&] {
    bool sharp = f.sharp;
    // The sharp flag works in reverse for pointers: the 0x prefix is there by default and "#"
    // removes it. The flag is restored because f is shared with whatever is printed next.
    f.sharp = !sharp;
    FmtInteger(address, false, 16, 'v', false);
    f.sharp = sharp;
  };
  switch (verb) {
    case 'v':
      if (address == 0) {
        PadBlank("<nil>");
      } else {
        hex0x();
      }
      return;
    case 'p': hex0x(); return;
    case 'b': FmtInteger(address, false, 2, verb, false); return;
    case 'o': FmtInteger(address, false, 8, verb, false); return;
    case 'd': FmtInteger(address, false, 10, verb, false); return;
    case 'x': FmtInteger(address, false, 16, verb, false); return;
    case 'X': FmtInteger(address, false, 16, verb, true); return;
    default: BadVerb(arg, verb, depth);
  }
}

// Carries the printer and position through the untyped pointer of ForEach, so that FormatElement
// can be a plain function.
struct ElementCtx {
  Printer* p;
  char32_t verb;
  int depth;
  bool is_map;
  std::size_t index;
};

void FormatElement(void* raw, const FmtArg& e) {
  auto* c = static_cast<ElementCtx*>(raw);
  // Map keys and values arrive in turn, so an odd index is a value and follows a colon. Two
  // entries come out as map[a:1 b:2].
  if (c->index > 0) c->p->buf.push_back(c->is_map && c->index % 2 == 1 ? ':' : ' ');
  ++c->index;
  c->p->PrintArg(e, c->verb, c->depth + 1);
}

void Printer::FmtElements(const FmtArg& arg, char32_t verb, int depth, bool is_map) {
  // Brackets are written directly, so width and precision act on each element and not on the list
  // as a whole.
  buf += is_map ? "map[" : "[";
  ElementCtx ctx{this, verb, depth, is_map, 0};
  arg.ForEach(&ctx, &FormatElement);
  buf.push_back(']');
}

void Printer::FmtJson(const FmtArg& arg, const nlohmann::json& j, char32_t verb, int depth) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      FmtNil(arg, verb, depth);
      return;
    case nlohmann::json::value_t::boolean:
      FmtBool(j.get<bool>(), verb, arg, depth);
      return;
    case nlohmann::json::value_t::number_integer: {
      auto v = j.get<std::int64_t>();
      FmtSigned(arg, v, verb, depth);
      return;
    }
    case nlohmann::json::value_t::number_unsigned:
      FmtSignedOrUnsigned(arg, j.get<std::uint64_t>(), false, verb, depth);
      return;
    case nlohmann::json::value_t::number_float: {
      // Goes back through PrintArg to share the verb table of ordinary doubles, including their
      // default precisions.
      FmtArg as_double(j.get<double>());
      PrintArg(as_double, verb, depth);
      return;
    }
    case nlohmann::json::value_t::string:
      FmtText(j.get_ref<const std::string&>(), verb, arg, depth);
      return;
    case nlohmann::json::value_t::array:
      buf.push_back('[');
      for (std::size_t i = 0; i < j.size(); ++i) {
        if (i > 0) buf.push_back(' ');
        PrintArg(FmtArg(j[i]), verb, depth + 1);
      }
      buf.push_back(']');
      return;
    case nlohmann::json::value_t::object: {
      buf += "map[";
      bool first = true;
      // The default JSON type keeps object keys sorted, so equal objects print the same whatever
      // order they were filled in.
      for (const auto& [k, v] : j.items()) {
        if (!first) buf.push_back(' ');
        first = false;
        PrintArg(FmtArg(std::string_view(k)), verb, depth + 1);
        buf.push_back(':');
        PrintArg(FmtArg(v), verb, depth + 1);
      }
      buf.push_back(']');
      return;
    }
    case nlohmann::json::value_t::binary: {
      buf.push_back('[');
      const auto& bin = j.get_binary();
      for (std::size_t i = 0; i < bin.size(); ++i) {
        if (i > 0) buf.push_back(' ');
        PrintArg(FmtArg(bin[i]), verb, depth + 1);
      }
      buf.push_back(']');
      return;
    }
  }
}

// Chooses a routine by kind. The value of depth is 0 for an argument of the call and grows by one
// inside each list, map or JSON container.
void Printer::PrintArg(const FmtArg& arg, char32_t verb, int depth) {
  using K = FmtArg::Kind;
  switch (arg.kind()) {
    case K::kNil:
      FmtNil(arg, verb, depth);
      return;
    case K::kBool:
      FmtBool(arg.as_bool(), verb, arg, depth);
      return;
    case K::kInt: {
      std::int64_t v = arg.as_int();
      FmtSigned(arg, v, verb, depth);
      return;
    }
    case K::kUint:
      FmtSignedOrUnsigned(arg, arg.as_uint(), false, verb, depth);
      return;
    case K::kFloat64:
    case K::kFloat32: {
      const bool f32 = arg.kind() == K::kFloat32;
      switch (verb) {
        // Precision -1 asks for the shortest text that reads back to the same value, while the e
        // and f verbs default to six decimals. FmtFloat lets a precision in the directive override
        // either.
        case 'v': FmtFloat(arg.as_double(), f32, 'g', -1); return;
        case 'g':
        case 'G': FmtFloat(arg.as_double(), f32, static_cast<char>(verb), -1); return;
        case 'e':
        case 'E':
        case 'f':
        case 'F': FmtFloat(arg.as_double(), f32, static_cast<char>(verb), 6); return;
        default: BadVerb(arg, verb, depth); return;
      }
    }
    case K::kText:
      FmtText(arg.as_text(), verb, arg, depth);
      return;
    case K::kDuration:
      // Text verbs show the readable duration; other verbs, such as %d, treat the stored integer
      // as a plain number.
      if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
        FmtText(FormatDuration(Duration(arg.as_int())), verb, arg, depth);
      } else {
        std::int64_t v = arg.as_int();
        FmtSigned(arg, v, verb, depth);
      }
      return;
    case K::kError: {
      const Error& e = arg.as_error();
      if (!e) {
        FmtNil(arg, verb, depth);
      } else if (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' || verb == 'w') {
        // %w prints just as %v does; it is translated here because FmtText doesn't know that verb.
        FmtText(e.text(), verb == 'w' ? U'v' : verb, arg, depth);
      } else {
        BadVerb(arg, verb, depth);
      }
      return;
    }
    case K::kJson:
      FmtJson(arg, arg.as_json(), verb, depth);
      return;
    case K::kPointer:
      FmtPointer(arg, reinterpret_cast<std::uintptr_t>(arg.as_pointer()), verb, depth);
      return;
    case K::kList:
    case K::kMap:
      FmtElements(arg, verb, depth, arg.kind() == K::kMap);
      return;
    case K::kRecord:
      if (verb == 'v' || verb == 's') {
        Pad(arg.RecordTextForm(f.plus_v));
      } else {
        BadVerb(arg, verb, depth);
      }
      return;
    case K::kFormatter: {
      // The state lets the value's own formatting read the flags and print parts of itself through
      // this same printer, at the same depth.
      FmtState state(this, verb, depth);
      arg.CallFormat(state, verb);
      return;
    }
    case K::kRecordPointer:
      // At the top level a record behind a pointer prints as "&{...}";
      // elsewhere, and for %p, as its address.
      if (verb != 'p' && depth == 0 && arg.as_pointer() != nullptr) {
        if (verb == 'v' || verb == 's') {
          Pad("&" + arg.RecordTextForm(f.plus_v));
        } else {
          BadVerb(arg, verb, depth);
        }
      } else {
        FmtPointer(arg, reinterpret_cast<std::uintptr_t>(arg.as_pointer()), verb, depth);
      }
      return;
  }
}

// Marks a verb that doesn't fit and still shows type and value: %d with the text hi gives
// %!d(string=hi).
void Printer::BadVerb(const FmtArg& arg, char32_t verb, int depth) {
  buf += "%!";
  AppendRune(buf, verb);
  buf.push_back('(');
  const bool absent = arg.kind() == FmtArg::Kind::kNil ||
                      (arg.kind() == FmtArg::Kind::kError && !arg.as_error()) ||
                      (arg.kind() == FmtArg::Kind::kJson && arg.as_json().is_null());
  if (absent) {
    buf += "<nil>";
  } else {
    buf += arg.TypeName();
    buf.push_back('=');
    // Using 'v' ends the recursion, because the kinds that can land here accept that verb. The
    // flags are still in force, so a width pads the value inside the parentheses.
    PrintArg(arg, 'v', depth);
  }
  buf.push_back(')');
}

// Reads a decimal number at format[i]; false when it exceeds kMaxWidth.
bool ParseNumber(std::string_view format, std::size_t& i, int& num, bool& present) {
  num = 0;
  present = false;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Tested before multiplying, so the int can't overflow however many digits the format holds.
    if (num > kMaxWidth) return false;
    num = num * 10 + (format[i] - '0');
    present = true;
    ++i;
  }
  return true;
}

}  // namespace detail

using detail::Printer;
using detail::Flags;
using detail::ParseNumber;

// ---------------------------------------------------------------------------
// Public functions

std::string FormatFloat(double value, char fmt, int prec) { return FormatFloatImpl(value, fmt, prec, false); }

std::string DefaultText(double value) { return FormatFloatImpl(value, 'g', -1, false); }

std::string DefaultText(const nlohmann::json& value) {
  Printer p;
  p.PrintArg(FmtArg(value), 'v', 0);
  // The explicit move avoids a copy: buf is a member of a local object, so it isn't moved on
  // return by itself.
  return std::move(p.buf);
}

std::string Quote(std::string_view text) { return QuoteWith(text, false); }

std::string QuoteASCII(std::string_view text) { return QuoteWith(text, true); }

FmtArg::FmtArg(const char* v) {
  if (v != nullptr) {
    kind_ = Kind::kText;
    text_ = v;
  }
}

std::string FmtArg::TypeName() const {
  switch (kind_) {
    case Kind::kNil: return "nil";
    case Kind::kBool: return "bool";
    case Kind::kInt:
    case Kind::kUint: return type_name_;
    case Kind::kFloat64: return "float64";
    case Kind::kFloat32: return "float32";
    case Kind::kText: return "string";
    case Kind::kDuration: return "duration";
    case Kind::kError: return "error";
    case Kind::kPointer: return "pointer";
    case Kind::kRecord: return "record";
    case Kind::kRecordPointer: return "*record";
    case Kind::kFormatter: return "value";
    case Kind::kJson:
      switch (as_json().type()) {
        case nlohmann::json::value_t::boolean: return "bool";
        case nlohmann::json::value_t::number_integer: return "int64";
        case nlohmann::json::value_t::number_unsigned:
          // The reader stores every non-negative integer as unsigned.
          return as_json().get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? "uint64"
                     : "int64";
        case nlohmann::json::value_t::number_float: return "float64";
        case nlohmann::json::value_t::string: return "string";
        case nlohmann::json::value_t::array: return "[]any";
        case nlohmann::json::value_t::object: return "map[string]any";
        default: return "nil";
      }
    case Kind::kList:
    case Kind::kMap: {
      // Named after the first element (and its value, for maps).
      struct Names {
        std::vector<std::string> names;
      } ctx;
      ForEach(&ctx, [](void* raw, const FmtArg& e) {
        auto* c = static_cast<Names*>(raw);
        // Two names are enough: a list uses the first, and a map uses the first key and the first
        // value. Later elements don't affect the name, and an empty list is []any.
        if (c->names.size() < 2) c->names.push_back(e.TypeName());
      });
      if (kind_ == Kind::kList) return "[]" + (ctx.names.empty() ? std::string("any") : ctx.names[0]);
      if (ctx.names.size() < 2) return "map[any]any";
      return "map[" + ctx.names[0] + "]" + ctx.names[1];
    }
  }
  return "?";
}

bool FmtState::Flag(char c) const {
  const Flags& f = p_->f;
  switch (c) {
    case '-': return f.minus;
    // For %v the plus and sharp flags have been moved to their _v twins, so both places are asked;
    // the caller sees the flag as it was written.
    case '+': return f.plus || f.plus_v;
    case '#': return f.sharp || f.sharp_v;
    case ' ': return f.space;
    case '0': return f.zero;
    default: return false;
  }
}

std::optional<int> FmtState::Width() const {
  if (!p_->f.wid_present) return std::nullopt;
  return p_->f.wid;
}

std::optional<int> FmtState::Precision() const {
  if (!p_->f.prec_present) return std::nullopt;
  return p_->f.prec;
}

void FmtState::Print(const FmtArg& value, char32_t verb) {
  // Saved and restored around the call, so printing one part with another verb leaves the flags of
  // the outer directive as they were.
  const Flags saved = p_->f;
  if (verb != verb_) {
    // The directive as it would read with the other verb: %v keeps "+"
    // and "#" apart from the other verbs.
    Flags& f = p_->f;
    f.plus = f.plus || f.plus_v;
    f.sharp = f.sharp || f.sharp_v;
    f.plus_v = f.sharp_v = false;
    if (verb == 'v') {
      // Both directions pass through the plain flags: from %+v to 'd' the plus ends in plus and a
      // 5 prints as +5; from %+d to 'v' it ends in plus_v.
      f.plus_v = f.plus;
      f.sharp_v = f.sharp;
      f.plus = f.sharp = false;
    }
  }
  p_->PrintArg(value, verb, depth_);
  p_->f = saved;
}

// Appends as it is; width and precision are not applied here.
void FmtState::Write(std::string_view text) { p_->buf += text; }

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  Printer p;
  p.buf.reserve(format.size() + 16 * args.size());
  std::size_t arg_num = 0;
  const std::size_t end = format.size();
  std::size_t i = 0;
  while (i < end) {
    std::size_t lasti = i;
    while (i < end && format[i] != '%') ++i;
    p.buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    ++i;  // the '%'
    p.f = Flags();
    // Flags may come in any order and repeat. A zero is a flag only before the width starts: in
    // %10d the loop stops at the 1, and 10 is read as the width.
    for (; i < end; ++i) {
      char c = format[i];
      if (c == '#') {
        p.f.sharp = true;
      } else if (c == '0') {
        p.f.zero = !p.f.minus;  // zero filling only on the left
      } else if (c == '+') {
        p.f.plus = true;
      } else if (c == '-') {
        p.f.minus = true;
        // Together with the test in the '0' branch this lets the minus win in either order, so
        // %-05d and %0-5d both fill with blanks on the right.
        p.f.zero = false;
      } else if (c == ' ') {
        p.f.space = true;
      } else {
        break;
      }
    }
    bool ok = ParseNumber(format, i, p.f.wid, p.f.wid_present);
    if (ok && i < end && format[i] == '.') {
      ++i;
      ok = ParseNumber(format, i, p.f.prec, p.f.prec_present);
      // A point without digits means precision 0, so it counts as present even when ParseNumber
      // found nothing.
      p.f.prec_present = true;
    }
    // The scan can't go on without a verb, so it stops; arguments not yet used are still listed
    // after the loop.
    if (!ok || i >= end) {
      p.buf += "%!(NOVERB)";
      break;
    }
    char32_t verb;
    // The verb is read as a whole rune, so a multi-byte character in that place is echoed intact
    // in an error mark.
    i += DecodeRune(format, i, &verb);
    if (verb == '%') {
      p.buf.push_back('%');
      // A literal percent sign uses up no argument, and its flags and width have no effect.
      continue;
    }
    if (arg_num >= args.size()) {
      p.buf += "%!";
      AppendRune(p.buf, verb);
      p.buf += "(MISSING)";
      continue;
    }
    if (verb == 'v') {
      p.f.sharp_v = p.f.sharp;
      p.f.sharp = false;
      p.f.plus_v = p.f.plus;
      p.f.plus = false;
    }
    p.PrintArg(args[arg_num++], verb, 0);
  }
  if (arg_num < args.size()) {
    // Clears the flags so that the leftovers are not padded or cut by the last directive. One
    // spare text hi is reported as %!(EXTRA string=hi).
    p.f = Flags();
    p.buf += "%!(EXTRA ";
    for (std::size_t k = arg_num; k < args.size(); ++k) {
      if (k > arg_num) p.buf += ", ";
      if (args[k].kind() == FmtArg::Kind::kNil) {
        p.buf += "<nil>";
      } else {
        p.buf += args[k].TypeName();
        p.buf.push_back('=');
        p.PrintArg(args[k], 'v', 0);
      }
    }
    p.buf.push_back(')');
  }
  return std::move(p.buf);
}

namespace {
char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool SpaceASCII(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  // Folding ASCII letters doesn't change the length, so different sizes settle it. Bytes outside
  // ASCII must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

std::string TrimSpace(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && SpaceASCII(s[b])) ++b;
  while (e > b && SpaceASCII(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> Fields(std::string_view s, std::string_view seps) {
  std::vector<std::string> fields;
  // An empty separator set gives no fields at all, not the whole text as one field.
  if (s.empty() || seps.empty()) return fields;
  std::size_t i = 0;
  while (i < s.size()) {
    // Skips a whole run of separators, so no empty fields arise: "a,,b," split at "," gives "a"
    // and "b". Each character of seps is a separator of its own.
    i = s.find_first_not_of(seps, i);
    if (i == std::string_view::npos) break;
    std::size_t e = s.find_first_of(seps, i);
    if (e == std::string_view::npos) e = s.size();
    fields.emplace_back(s.substr(i, e - i));
    i = e;
  }
  return fields;
}

}  // namespace core

namespace core {

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each input character is looked at once, so the ampersands written here are not escaped again;
  // an entity already in the text is, and &lt; becomes &amp;lt;.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Both quote characters are escaped too, so the result also fits inside a quoted attribute
      // value.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace core
