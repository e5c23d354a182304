// The two readers of the io library that parse what they read: one line
// (the "*l" format and the line iterators) and one decimal number (the
// "*n" format), over the buffered reader of a file value. Both are bounded,
// so an endless line or digit run cannot take all memory.
//
//   core::BufReader in(source, 4096);
//   ScanResult r = ScanNumber(in);
//   if (r.kind == ScanResult::Kind::kValue) use(r.number);
#pragma once

#include <cstddef>
#include <string>

#include "common/core/bufreader.h"

namespace oa {

// The longest line a read hands out, without its line end.
inline constexpr std::size_t kMaxReadLineBytes = std::size_t(16) << 20;
// The longest number text "*n" takes (sign, digits, point and exponent).
inline constexpr std::size_t kMaxNumberBytes = 256;

struct ScanResult {
  enum class Kind {
    kValue,      // a line in text, or a number in number
    kEnd,        // the input ended before a line or number began
    kBad,        // text is the scanner's message; the input stays after what was taken
    kReadError,  // text is the read failure's message
  };
  Kind kind = Kind::kEnd;
  double number = 0;
  std::string text;
};

// The next line without its line end ("\n" or "\r\n"); a last line without
// one comes whole. kBad "line longer than <limit> bytes" when the line goes
// on past limit bytes (the bytes up to the limit are taken).
ScanResult ScanLine(core::BufReader& in, std::size_t limit = kMaxReadLineBytes);

// One number: blanks (space, tab, CR, VT, FF) are skipped, then an optional
// sign, digits with an optional fraction (at least one digit) and an
// optional exponent are taken, as far as they go. kBad messages:
// "unexpected newline" (a line end before the number; it stays unread),
// "expected a number", "malformed number: <text>" (an exponent without
// digits), "number longer than 256 bytes", "number out of range: <text>".
ScanResult ScanNumber(core::BufReader& in);

}  // namespace oa
