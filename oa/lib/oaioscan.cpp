/*
 * Reads one line or one decimal number from a buffered reader and reports the outcome as a
 * ScanResult. ScanLine joins the pieces the reader returns until the line is complete. ScanNumber
 * peeks at each byte before taking it, so the byte that ends a number stays unread, and converts
 * the collected text in one step at the end.
 */
#include "oa/lib/oaioscan.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace oa {

namespace {

bool isDigit(int c) { return c >= '0' && c <= '9'; }

// The C locale, made once: the number's decimal point must not follow a
// locale a script chose with setlocale.
locale_t cLocale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// A negative peek means either a failed read or the end of input; the reader's failure state tells
// them apart.
ScanResult readFailure(const core::BufReader& in) {
  if (in.Failure()) return {ScanResult::Kind::kReadError, 0, in.Failure().text()};
  return {ScanResult::Kind::kEnd, 0, {}};
}

ScanResult bad(std::string message) { return {ScanResult::Kind::kBad, 0, std::move(message)}; }

}  // namespace

ScanResult ScanLine(core::BufReader& in, std::size_t limit) {
  std::string line;
  for (bool first = true;; first = false) {
    auto piece = in.ReadLine();
    if (!piece) return {ScanResult::Kind::kReadError, 0, piece.error().text()};
    if (piece->end) {
      // An end on the first read means there was no line; after earlier pieces it just closes the
      // last line.
      if (first) return {ScanResult::Kind::kEnd, 0, {}};
      break;
    }
    // line never exceeds limit, so the subtraction cannot wrap. With limit 10 and 8 bytes held, a
    // piece of 2 fits and one of 3 is refused.
    if (piece->bytes.size() > limit - line.size()) {
      return bad("line longer than " + std::to_string(limit) + " bytes");
    }
    line.append(piece->bytes);
    if (!piece->more) break;
  }
  return {ScanResult::Kind::kValue, 0, std::move(line)};
}

ScanResult ScanNumber(core::BufReader& in) {
  for (;;) {
    const int c = in.PeekByte();
    if (c < 0) return readFailure(in);
    if (c == '\n') return bad("unexpected newline");
    if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') break;
    in.ReadByte();
  }
  std::string text;
  bool tooLong = false;
  // Takes the next byte when it passes the test; a failed read ends the
  // number like the end of input does and is reported below.
  auto take = [&](auto&& test) {
    const int c = in.PeekByte();
    if (c < 0 || !test(c)) return false;
    // The byte is tested before the length, so 256 digits followed by a space still pass, while a
    // 257th digit sets tooLong.
    if (text.size() == kMaxNumberBytes) {
      tooLong = true;
      return false;
    }
    text.push_back(static_cast<char>(in.ReadByte()));
    return true;
  };
  auto digits = [&] {
    std::size_t n = 0;
    while (take(isDigit)) ++n;
    return n;
  };
  auto sign = [](int c) { return c == '+' || c == '-'; };
  take(sign);
  std::size_t n = digits();
  // n counts digits on both sides of the point: "12.5" gives 3, ".5" gives 1 and a lone "." gives
  // 0, which is refused below.
  if (take([](int c) { return c == '.'; })) n += digits();
  if (in.Failure()) return readFailure(in);
  if (tooLong) return bad("number longer than " + std::to_string(kMaxNumberBytes) + " bytes");
  if (n == 0) return bad("expected a number");
  if (take([](int c) { return c == 'e' || c == 'E'; })) {
    take(sign);
    const std::size_t e = digits();
    if (in.Failure()) return readFailure(in);
    if (tooLong) return bad("number longer than " + std::to_string(kMaxNumberBytes) + " bytes");
    // For example "3e+" ends here, with its sign and exponent letter already taken.
    if (e == 0) return bad("malformed number: " + text);
  }
  char* end = nullptr;
  errno = 0;
  const double x = ::strtod_l(text.c_str(), &end, cLocale());
  if (end != text.c_str() + text.size()) return bad("malformed number: " + text);
  // "1e999" overflows to infinity and is refused; a value too small to represent also sets ERANGE
  // but is returned as strtod_l rounds it.
  if (errno == ERANGE && std::isinf(x)) return bad("number out of range: " + text);
  return {ScanResult::Kind::kValue, x, {}};
}

}  // namespace oa
