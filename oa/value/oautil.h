// Routines that several parts of the interpreter share: the one rule for
// reading numbers from text, the compiler's floating-point size byte, the
// scanner of flag-marked texts, time formatting by % flags, the fallback
// of the format procedure, the channel crossing test, buffered reads and a
// byte-wise comparison. None keeps state between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/bufreader.h"
#include "common/core/error.h"
#include "common/core/text.h"
#include "common/core/timefmt.h"
#include "oa/value/oaval.h"

namespace oa {

// Reads a number from text: blanks, tabs and line feeds at both ends are
// ignored; then a signed 64-bit integer (decimal, "0x" hexadecimal, or
// octal after a leading "0"), else a decimal float (optional sign, digits
// with at most one point, optional exponent; "inf", "infinity" and "nan" in
// any case). Nothing, a float too large for a double, or anything else
// gives nullopt; callers that want 0 for that use value_or(0).
std::optional<double> parseNumber(std::string_view text);

// The decimal digits of u < 10^8 as text, eight bytes in a word in memory
// order, zeros in front; how many digits it has in `digits` (1 for 0). u
// is split in two halves of four digits, then every lane divided at once,
// by 100 in each half and by 10 in each quarter, with multipliers exact for
// the lanes' ranges (10486 / 2^20 below 10^4, 103 / 2^10 below 100).
inline std::uint64_t EightDigits(std::uint32_t u, int& digits) {
  const std::uint32_t high = u / 10000;
  std::uint64_t x = high | std::uint64_t{u - high * 10000} << 32;
  const std::uint64_t hundreds = (x * 10486 >> 20) & 0x0000007f0000007fu;
  x = (x - hundreds * 100) << 16 | hundreds;
  const std::uint64_t tens = (x * 103 >> 10) & 0x000f000f000f000fu;
  x = (x - tens * 10) << 8 | tens;
  // The zeros in front: the first digit that is not one, the last of the
  // eight for 0.
  digits = 8 - (__builtin_ctzll(x | std::uint64_t{1} << 56) >> 3);
  return x + 0x3030303030303030u;
}

// EightDigits with the zeros in front dropped: the digits from the word's
// first byte on, zero bytes past them, for a text written from its start.
inline std::uint64_t LeadingDigits(std::uint32_t u, int& digits) {
  // Two statements: the shift reads the count the call sets.
  const std::uint64_t all = EightDigits(u, digits);
  return all >> (8 * (8 - digits));
}

// The floating-point byte of a non-negative size (five exponent bits over
// three mantissa bits): 0 to 15 as themselves, 16 as 16, 1000 as 64.
int int2Fb(int x);

// Scans a text for sequences opened by a flag character. Users read bytes
// from Next, append their own output to buf and clear HasFlag once they
// have handled the byte that follows a flag.
struct flagScanner {
  char flag = '%';
  std::string start;  // appended when a sequence opens
  std::string end;    // appended when an open sequence closes
  std::string buf;    // the output
  std::string_view str;
  std::size_t Length = 0;
  std::size_t Pos = 0;
  bool HasFlag = false;     // a flag sequence is open
  bool ChangeFlag = false;  // the byte just returned opened a sequence

  flagScanner(char flag_char, std::string start_text, std::string end_text, std::string_view text)
      : flag(flag_char), start(std::move(start_text)), end(std::move(end_text)), str(text), Length(text.size()) {}

  // The next byte, or nullopt at the end of the text. A doubled flag
  // appends one flag character to buf and is never returned.
  std::optional<char> Next();
  void AppendString(std::string_view s) { buf += s; }
  void AppendChar(char c) { buf.push_back(c); }
  const std::string& String() const { return buf; }
};

// The letters that may follow "%" in a date format with the time layout
// each prints; "w" (the weekday number) is computed by strftime.
struct DateFlag {
  char flag;
  std::string_view layout;
};
extern const std::array<DateFlag, 20> cDateFlagToGo;

// The time written by a format of % flags: the letters of cDateFlagToGo and
// %w; "%%" prints "%", a final lone "%" prints "%", and "%" before any other
// byte prints both bytes.
std::string strftime(const core::Time& t, std::string_view format);

// Formats a host value (a double, a 64-bit integer or a text) under the
// directive being served, with its flags, width and precision, and the
// verb given (which may differ from the directive's).
void defaultFormat(const core::FmtArg& value, core::FmtState& state, char32_t verb);

// Whether a value may be sent over a channel: not a proc, a userdata, a
// thread, or a list with a metalist. The contents of a list are not
// examined.
bool isChannelSafe(const LValue& v);

// The outcome of a buffered read: the bytes, the reader's error (none at
// the end of input), and whether the input ended before any byte came.
struct BufioRead {
  std::string bytes;
  core::Error err;
  bool end = false;
};
// Reads until n bytes have come, the input ends or the reader fails. A
// negative count is refused without reading.
BufioRead readBufioSize(core::BufReader& reader, std::int64_t n);
// Reads one line of any length, without its line end.
BufioRead readBufioLine(core::BufReader& reader);

// Compares two texts byte by byte as unsigned values: -1, 0 or 1; a text
// that ends first sorts first.
int strCmp(std::string_view a, std::string_view b);

}  // namespace oa
