/*
 * Turns a signed count of nanoseconds into text such as "1m30.5s" and back, with integer
 * arithmetic alone. Both directions split off the sign and work on an unsigned magnitude of at
 * most 2^63, a value that only a negative duration may reach. Formatting peels the fraction's
 * digits off the low end, then divides the rest into units. Parsing adds up number-and-unit terms
 * in 128 bits and checks the running total after each, quoting the input through QuoteTimeText in
 * its errors.
 */
#include "common/core/duration.h"

#include <cstdint>
#include <limits>

namespace core {

namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kMagnitudeLimit = std::uint64_t{1} << 63;  // |INT64_MIN|

// Appends v / 10^prec as ".ddd" without trailing zeros (nothing when the
// fraction is zero) and returns the integer part.
std::uint64_t AppendFraction(std::string& out, std::uint64_t v, int prec) {
  char digits[16];
  int n = 0;
  bool printing = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    // Digits arrive lowest first, so zeros are skipped until the first nonzero digit and kept from
    // then on. With v = 1050 and prec = 3 the 0 is skipped, 5 and 0 are stored, the reversed copy
    // gives ".05" and 1 is returned.
    printing = printing || digit != 0;
    if (printing) digits[n++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (n > 0) {
    out.push_back('.');
    while (n > 0) out.push_back(digits[--n]);
  }
  return v;
}

}  // namespace

std::string FormatDuration(Duration d) {
  const std::int64_t count = d.count();
  const bool negative = count < 0;
  // Magnitude in unsigned arithmetic so that INT64_MIN stays exact.
  const std::uint64_t mag =
      negative ? std::uint64_t{0} - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  if (mag == 0) return "0s";
  std::string out;
  if (negative) out.push_back('-');
  // Below a second a single unit is used, and prec is the number of decimal digits between it and
  // a nanosecond: 1500000 takes "ms" with prec 6, which gives whole 1 and fraction ".5".
  if (mag < kSecond) {
    int prec;
    const char* unit;
    if (mag < kMicrosecond) {
      prec = 0;
      unit = "ns";
    } else if (mag < kMillisecond) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    std::uint64_t whole = AppendFraction(frac, mag, prec);
    out += std::to_string(whole);
    out += frac;
    out += unit;
    return out;
  }
  std::string frac;
  // For 90500000000 the fraction is ".5" and secs is 90, which splits into 0 hours, 1 minute and
  // 30 seconds: "1m30.5s".
  std::uint64_t secs = AppendFraction(frac, mag, 9);
  const std::uint64_t hours = secs / 3600;
  const std::uint64_t minutes = secs / 60 % 60;
  if (hours > 0) {
    out += std::to_string(hours);
    out.push_back('h');
  }
  // Zero minutes are still written after hours, so that 3600 seconds read "1h0m0s".
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out.push_back('m');
  }
  out += std::to_string(secs % 60);
  out += frac;
  out.push_back('s');
  return out;
}

namespace detail {

std::string QuoteTimeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (unsigned char c : text) {
    if (c < 0x20 || c >= 0x80) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

}  // namespace detail

namespace {

// Needs the whole unit to match; 0 means unknown. Microseconds have two non-ASCII spellings, with
// the micro sign U+00B5 and with the Greek mu U+03BC.
std::uint64_t UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Error::New("time: invalid duration " + detail::QuoteTimeText(orig)); };
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Tested once the sign is gone, so "-0" and "+0" pass too.
  if (text == "0") return Duration::zero();
  if (text.empty()) return invalid();

  // A term is below 2^64 times an hour's 3.6e12, so neither it nor the sum can wrap before the
  // check at the end of the round.
  unsigned __int128 total = 0;
  while (!text.empty()) {
    if (!(text.front() == '.' || IsDigit(text.front()))) return invalid();
    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      // Checking before the multiplication keeps whole * 10 plus a digit within 64 bits. The
      // second check lets 2^63 itself through, because it is valid after a minus sign.
      if (whole > kMagnitudeLimit / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kMagnitudeLimit) return invalid();
    }
    const bool have_whole = i > 0;
    text.remove_prefix(i);
    // Fraction: digits beyond what 64 bits can hold are read and dropped.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    bool have_frac = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      i = 0;
      for (; i < text.size() && IsDigit(text[i]); ++i) {
        // frac and scale grow together or not at all, so once this test fails it fails for the
        // remaining digits, which are then merely stepped over.
        if (scale <= std::numeric_limits<std::uint64_t>::max() / 10 && frac <= (kMagnitudeLimit - 1) / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
      have_frac = i > 0;
      text.remove_prefix(i);
    }
    if (!have_whole && !have_frac) return invalid();
    // Unit: everything up to the next number.
    i = 0;
    while (i < text.size() && text[i] != '.' && !IsDigit(text[i])) ++i;
    // A unit ends only at a digit or a dot: "1.0.0s" has none after "1.0", while "1h-5m" yields
    // the unknown unit "h-".
    if (i == 0) return Error::New("time: missing unit in duration " + detail::QuoteTimeText(orig));
    const std::string_view unit_text = text.substr(0, i);
    text.remove_prefix(i);
    const std::uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      return Error::New("time: unknown unit " + detail::QuoteTimeText(unit_text) + " in duration " +
                        detail::QuoteTimeText(orig));
    }
    unsigned __int128 v = static_cast<unsigned __int128>(whole) * unit;
    // Multiplying first keeps the precision: "1.5h" adds 5 * 3.6e12 / 10 = 1.8e12. Anything below
    // a nanosecond is cut off, not rounded.
    v += static_cast<unsigned __int128>(frac) * unit / scale;
    total += v;
    if (total > kMagnitudeLimit) return invalid();
  }
  if (negative) {
    // Negating in unsigned arithmetic also covers a total of 2^63, which wraps to itself and
    // converts to INT64_MIN.
    return Duration(static_cast<std::int64_t>(std::uint64_t{0} - static_cast<std::uint64_t>(total)));
  }
  if (total > kMagnitudeLimit - 1) return invalid();
  return Duration(static_cast<std::int64_t>(total));
}

}  // namespace core
