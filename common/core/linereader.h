// Line-by-line reading of outside input with a bound on the line length,
// so one endless line cannot take all memory.
//
//   core::LineReader in(STDIN_FILENO, "standard input");
//   while (true) {
//     auto line = in.Next();
//     if (!line) return line.error();   // read failure or overlong line
//     if (!*line) break;                // end of input
//     use(**line);
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/core/error.h"
#include "common/core/result.h"

namespace core {

// The usual bound: a line with its line end holds at most 64 KiB.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// Errors of Next for a line over the bound wrap this sentinel.
extern const Error ErrLineTooLong;

class LineReader {
 public:
  // Reads `fd`, which stays open and must outlive the reader; `name` names
  // it in error texts. A line with its "\n" may hold at most `limit` bytes
  // (a last line without "\n" at most limit - 1).
  LineReader(int fd, std::string name, std::size_t limit = kMaxLineBytes);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line without its "\n" and without a "\r" just before it;
  // nullopt at the end of the input (a last line needs no "\n"). Errors: a
  // read failure ("read standard input: <reason>") or, wrapping
  // ErrLineTooLong, "line 3 of standard input is longer than 65536 bytes".
  // After an error every further call returns it again.
  Result<std::optional<std::string>> Next();

  // The number of lines returned so far.
  std::size_t Lines() const { return lines_; }

 private:
  // Reads more input into buf_; false at the end of the input.
  Result<bool> fill();

  int fd_;
  std::string name_;
  std::size_t limit_;
  std::string buf_;
  std::size_t start_ = 0;    // first byte of buf_ not yet returned
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool eof_ = false;
  std::size_t lines_ = 0;
  Error err_;
};

}  // namespace core
