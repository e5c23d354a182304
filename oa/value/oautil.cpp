/*
 * Converts text to numbers and times to text, reads counted blocks and lines from a buffered
 * reader, and compares strings by bytes. Number parsing tries a prefixed integer first and a
 * decimal float second, and reports failure as an empty optional. Date formatting is a loop over a
 * scanner that keeps its flag state between calls, so the caller has to clear that state after
 * each specifier. The read functions hand back the bytes gathered so far even when an error or the
 * end of input stops them.
 */
#include "oa/value/oautil.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "oa/value/oalist.h"

namespace oa {

namespace {

// A carriage return is not in this set, so "12\r" is not a number.
bool IsNumberBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsLower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (Lower(s[i]) != lower[i]) return false;
  }
  return true;
}

// 99 is above every base ParseInteger uses, so its digit test rejects other characters without a
// separate check.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// A signed 64-bit integer in the base its prefix names.
std::optional<std::int64_t> ParseInteger(std::string_view s) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int base = 10;
  if (s.size() - i >= 2 && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
    if (i == s.size()) return std::nullopt;
  } else if (s[i] == '0') {
    // A leading zero means octal: "010" gives 8, and "0" alone leaves the value at 0. "09" fails
    // here, and parseNumber then reads it as the decimal 9.
    base = 8;
    ++i;
  }
  // The negative side reaches one further, so the lowest 64-bit integer parses.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const int d = DigitValue(s[i]);
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so value never exceeds limit. At 922337203685477580 a further
    // decimal 7 fits a positive number and an 8 does not.
    if (value > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // Negating as unsigned avoids signed overflow when value is 2^63.
  if (negative) return static_cast<std::int64_t>(std::uint64_t{0} - value);
  return static_cast<std::int64_t>(value);
}

// A decimal float; a value that underflows gives (signed) zero, one too
// large for a double gives nullopt.
std::optional<double> ParseDecimal(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsLower(body, "inf") || EqualsLower(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // Equal sizes mean no sign was removed, so "nan" is accepted and "-nan" is not.
  if (body.size() == s.size() && EqualsLower(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // digits [. digits] with at least one digit, then [e [sign] digits].
  std::size_t i = 0, digits = 0, first_nonzero = std::string_view::npos, point = std::string_view::npos;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c >= '0' && c <= '9') {
      if (c != '0' && first_nonzero == std::string_view::npos) first_nonzero = i;
      ++digits;
    } else if (c == '.' && point == std::string_view::npos) {
      point = i;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  const std::size_t mantissa_end = i;
  std::int64_t exp = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    const std::size_t exp_start = i;
    for (; i < body.size() && body[i] >= '0' && body[i] <= '9'; ++i) {
      // Further digits are checked but no longer added, which keeps exp within 64 bits however
      // long the exponent is.
      if (exp < 1000000000) exp = exp * 10 + (body[i] - '0');
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exp = -exp;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  // The sign is already gone because from_chars takes no leading plus. The scan above has fixed
  // the shape, so only the range can still fail.
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Out of range either way: the decimal exponent of the first significant
    // digit tells underflow (a zero) from overflow (a failure).
    if (first_nonzero == std::string_view::npos) return negative ? -0.0 : 0.0;
    const std::size_t int_end = point == std::string_view::npos ? mantissa_end : point;
    // For "0.001e-400" the first nonzero digit is 3 places past int_end, so the sum is -403 and
    // the result is zero. For "123e400" it is 400 + 2, which fails.
    const std::int64_t magnitude = first_nonzero < int_end
                                       ? static_cast<std::int64_t>(int_end - first_nonzero) - 1
                                       : -static_cast<std::int64_t>(first_nonzero - int_end);
    if (exp + magnitude < 0) return negative ? -0.0 : 0.0;
    return std::nullopt;
  }
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

std::optional<double> parseNumber(std::string_view text) {
  while (!text.empty() && IsNumberBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsNumberBlank(text.back())) text.remove_suffix(1);
  // Integers go first so that "0x10" gives 16. "-0" also matches here and gives positive zero,
  // while "-0.0" reaches ParseDecimal and keeps its sign. Integers beyond 2^53 may round in the
  // cast.
  if (auto i = ParseInteger(text)) return static_cast<double>(*i);
  return ParseDecimal(text);
}

// Packs a size into an exponent and three low bits, rounding up; values below 16 are exact and
// negative ones count as 0. For 100, halving gives 50, 25, 13 with e = 3, so the code is (4 << 3)
// | 5 = 37, which stands for 13 * 8 = 104.
int int2Fb(int x) {
  int e = 0;
  auto v = static_cast<std::uint64_t>(std::max(x, 0));
  while (v >= 16) {
    v = (v + 1) >> 1;
    ++e;
  }
  if (v < 8) return static_cast<int>(v);
  return ((e + 1) << 3) | static_cast<int>(v - 8);
}

// A specifier takes two calls: the first returns the flag character with ChangeFlag set, the
// second the character after it with HasFlag still set. A doubled flag goes straight into buf as
// one character, and a flag at the very end is returned as ordinary text.
std::optional<char> flagScanner::Next() {
  ChangeFlag = false;
  for (;;) {
    if (Pos >= Length) {
      if (HasFlag) buf += end;
      return std::nullopt;
    }
    const char c = str[Pos];
    if (c == flag && Pos + 1 < Length) {
      if (str[Pos + 1] == flag) {
        HasFlag = false;
        buf.push_back(flag);
        Pos += 2;
        continue;
      }
      // Closes the stretch opened by the previous flag before a new one starts, for callers that
      // leave HasFlag set.
      if (HasFlag) buf += end;
      buf += start;
      ChangeFlag = true;
      HasFlag = true;
    }
    ++Pos;
    return c;
  }
}

// Layouts are passed to Time::Format unchanged. 'w' has no row because strftime writes the weekday
// number itself.
const std::array<DateFlag, 20> cDateFlagToGo = {{
    {'a', "Mon"},
    {'A', "Monday"},
    {'b', "Jan"},
    {'B', "January"},
    {'c', "02 Jan 06 15:04 MST"},
    {'d', "02"},
    {'F', "2006-01-02"},
    {'H', "15"},
    {'I', "03"},
    {'m', "01"},
    {'M', "04"},
    {'p', "PM"},
    {'P', "pm"},
    {'S', "05"},
    {'x', "01/02/06"},
    {'X', "15:04:05"},
    {'y', "06"},
    {'Y', "2006"},
    {'z', "-0700"},
    {'Z', "MST"},
}};

// With "%Y-%q" the year is formatted, the dash copied, and the unknown "%q" kept as written. The
// empty start and end strings keep the scanner from adding markers.
std::string strftime(const core::Time& t, std::string_view format) {
  flagScanner sc('%', "", "", format);
  sc.buf.reserve(format.size());
  while (auto c = sc.Next()) {
    if (sc.ChangeFlag) continue;
    if (!sc.HasFlag) {
      sc.AppendChar(*c);
      continue;
    }
    // Without this reset the literal text after a specifier would be looked up as specifiers too.
    sc.HasFlag = false;
    if (*c == 'w') {
      sc.AppendString(std::to_string(t.Weekday()));
      continue;
    }
    const auto row = std::find_if(cDateFlagToGo.begin(), cDateFlagToGo.end(),
                                  [&](const DateFlag& f) { return f.flag == *c; });
    if (row != cDateFlagToGo.end()) {
      sc.AppendString(t.Format(row->layout));
    } else {
      sc.AppendChar('%');
      sc.AppendChar(*c);
    }
  }
  // buf is a member of a local, so without the move it would be copied.
  return std::move(sc.buf);
}

void defaultFormat(const core::FmtArg& value, core::FmtState& state, char32_t verb) { state.Print(value, verb); }

bool isChannelSafe(const LValue& v) {
  switch (v.Type()) {
    case LValueType::kProc:
    case LValueType::kUserData:
    case LValueType::kThread: return false;
    // A list is judged by its metalist alone; its elements are not looked at.
    case LValueType::kList: return v.As<LOAList>()->Metalist().IsNil();
    default: return true;
  }
}

BufioRead readBufioSize(core::BufReader& reader, std::int64_t n) {
  BufioRead out;
  if (n < 0) {
    out.err = core::Error::New("negative read count");
    return out;
  }
  const auto want = static_cast<std::uint64_t>(n);
  while (out.bytes.size() < want) {
    // Grow by at most a buffer's worth at a time: a large count asks for
    // memory only as bytes come.
    const std::size_t missing = static_cast<std::size_t>(want - out.bytes.size());
    const std::size_t ask = std::min<std::size_t>(missing, std::max<std::size_t>(reader.Size(), 65536));
    const std::size_t have = out.bytes.size();
    out.bytes.resize(have + ask);
    auto got = reader.Read(out.bytes.data() + have, ask);
    // Trims to what arrived before the error is looked at, so bytes never holds unread padding.
    out.bytes.resize(have + (got ? *got : 0));
    if (!got) {
      out.err = got.error();
      return out;
    }
    if (*got == 0) {
      // Input ending after some bytes is a short result, not an end; end is set only when nothing
      // was read. A count of 0 returns without reading and leaves end as it was.
      out.end = out.bytes.empty();
      return out;
    }
  }
  return out;
}

BufioRead readBufioLine(core::BufReader& reader) {
  BufioRead out;
  for (;;) {
    auto piece = reader.ReadLine();
    if (!piece) {
      out.err = piece.error();
      return out;
    }
    if (piece->end) {
      out.end = out.bytes.empty();
      return out;
    }
    // A long line comes in pieces, joined until one has no more to follow. If input stops in
    // between, the bytes gathered count as the last line.
    out.bytes += piece->bytes;
    if (!piece->more) return out;
  }
}

// Bytes compare as unsigned, so "\xff" follows "b", and a zero byte does not end the comparison.
// When one string is a prefix of the other, the shorter comes first.
int strCmp(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace oa
