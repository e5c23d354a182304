/*
 * Turns numbers, times, exit-status texts and hexadecimal digits into the forms the console shows
 * or needs. The functions are independent and keep no state; only the one-argument
 * durationUntilString reads the clock.
 */
#include "xm/model/xmtextform.h"

#include <map>

#include "common/core/text.h"

namespace xm {

std::string commaFormat(std::int64_t n) {
  // The magnitude as unsigned, so that the most negative value has one.
  std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string digits = std::to_string(mag), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: for 1234 at i = 1, three are
    // left, giving "1,234". The test i > 0 prevents a leading comma in "999".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

int errorsFromStatus(std::string_view status) {
  std::string rest(status);
  // 11 is the length of "exit status"; each pass shortens the text, so the loop ends.
  for (std::size_t p; (p = rest.find("exit status")) != std::string::npos;) rest.erase(p, 11);
  std::erase(rest, ' ');
  // No number left counts as an error, as for an empty text.
  if (rest.empty()) return 1;
  std::size_t i = rest[0] == '+' || rest[0] == '-' ? 1 : 0;
  if (i == rest.size()) return 1;
  for (std::size_t j = i; j < rest.size(); ++j)
    if (rest[j] < '0' || rest[j] > '9') return 1;
  // Looking for a non-zero digit avoids a conversion, so a number of any length can't overflow.
  for (std::size_t j = i; j < rest.size(); ++j)
    if (rest[j] != '0') return 1;
  return 0;
}

std::string durationUntilString(const core::Time& t) { return durationUntilString(t, core::Time::Now()); }

std::string durationUntilString(const core::Time& t, const core::Time& now) {
  if (t.Year() <= 1) return "N.A.";
  core::Duration left = t.Sub(now);
  // No time left counts as past, so a time equal to now gives "past".
  if (left > core::Duration::zero()) return core::FormatDuration(left);
  return "past";
}

core::Result<std::uint8_t> hexToByte(std::string_view s) {
  if (s.size() != 2) return core::Error::New("Input hex string '" + std::string(s) + "' length not 2");
  std::map<char, int> digits;
  for (int i = 0; i < 10; ++i) digits['0' + i] = i;
  for (int i = 0; i < 6; ++i) {
    digits['A' + i] = 10 + i;
    digits['a' + i] = 10 + i;
  }
  auto hi = digits.find(s[0]), lo = digits.find(s[1]);
  if (hi == digits.end() || lo == digits.end()) return core::Error::New("Hex translation value outside range 0-F");
  // "5f" gives 5 * 16 + 15 = 95; the largest result, 255, fits the byte.
  return static_cast<std::uint8_t>(hi->second * 16 + lo->second);
}

int pos(char c, std::string_view s) {
  auto p = s.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

std::vector<std::string> scanAll(std::string_view s, std::string_view seps) { return core::Fields(s, seps); }

}  // namespace xm
