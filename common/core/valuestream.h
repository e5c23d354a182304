// Reading a stream of JSON values one at a time: objects written back to
// back or one per line, arrays, texts and other scalars, with any white
// space between them.
//
//   core::FdSource in(0);
//   core::ValueStream values(in);
//   while (values.Peek() == core::Lookahead::kValue) {
//     auto value = values.Read();   // one value; core::JsonText(*value) is
//     ...                            // its compact re-encoding
//   }
//
// Each value is read by the project's JSON reader (depth limit, UTF-8
// rule) into a generic value whose objects keep their members in ascending
// order and whose numbers are as that reader holds them (integers that fit
// 64 bits exactly, so a payload passed on keeps its digits). Only the
// current value is held: memory stays bounded whatever the length of the
// input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/core/error.h"
#include "common/core/bufreader.h"
#include "common/core/result.h"

namespace core {

// The largest value a stream accepts; a longer one is a read error.
inline constexpr std::size_t kMaxStreamValueBytes = 16 * 1024 * 1024;

// How much a stream reads from its source at a time.
inline constexpr std::size_t kStreamReadChunk = 64 * 1024;

// What comes next in a stream.
enum class Lookahead {
  kValue,   // a value begins
  kEnd,     // the input has ended (only white space was left)
  kCloser,  // the next character is "]" or "}"
};

// The error Read gives when the input ends before a value begins; compare
// with Is().
const Error& ErrEndOfInput();

struct StreamLimits {
  std::size_t maxValueBytes = kMaxStreamValueBytes;
  std::size_t readChunk = kStreamReadChunk;
};

// A decoder over a byte source. Not thread-safe; the source must outlive
// it.
class ValueStream {
 public:
  explicit ValueStream(ByteSource& source, StreamLimits limits = {});

  // Skips white space and tells what follows. A source that fails gives
  // its error; the stream then behaves as ended.
  Result<Lookahead> Peek();

  // Reads the next value.
  // ErrEndOfInput when only white space was left. Any other error is a
  // read error: a syntax error, a value cut off by the end of the input, a
  // value longer than the limit (skipped to its end), or a failing source.
  // After a read error the stream drops whatever input it had already taken
  // from the source, as a new decoder on the rest of the input would.
  Result<nlohmann::json> Read();

  // Reads the next value as it stands in the input, its bytes unchanged,
  // once it has been checked as Read checks it (a value that Read refuses,
  // a number out of range or a bad escape included, is refused with the
  // same error). Errors as Read, except that a value whose end was found
  // but which does not read leaves the stream just after it, so the values
  // that follow can still be read.
  Result<std::string> ReadText();

  // The next value's text, checked as Read checks it, with Read's errors
  // and Read's handling of a bad value (what was buffered is dropped); for
  // readers that decode the text themselves. Nothing is copied: the view
  // is valid until the next call on the stream.
  Result<std::string_view> ReadView();

  // ReadView for a reader that takes some values in a form it checks
  // itself: `takes(std::string_view rest)` is asked first, with the input
  // from the value's first byte on as far as it is buffered (unchecked,
  // and perhaps more than the value, or only part of it). When it answers
  // with the length of an object or array at the start of `rest` that it
  // found to be a value Read reads, that value's text is given, without
  // the search for its end or the check; when it answers 0, the value is
  // read as ReadView reads it.
  template <typename Takes>
  Result<std::string_view> ReadView(Takes&& takes) {
    auto next = Peek();
    if (!next) {
      drop();
      return next.error();
    }
    if (*next == Lookahead::kEnd) return ErrEndOfInput();
    if (*next == Lookahead::kValue) {
      const std::size_t n = takes(std::string_view(buf_).substr(pos_, limits_.maxValueBytes));
      if (n > 0) {
        const std::string_view text(buf_.data() + pos_, n);
        pos_ += n;
        return text;
      }
    }
    auto text = nextText();
    if (!text) return text.error();
    return checked(*text);
  }

  // Bytes consumed from the source so far.
  std::size_t consumed() const { return consumed_; }

 private:
  // Makes at least one more byte available at buf_[end]; false at the end
  // of the input or after a source error (kept in sourceErr_).
  bool fill();
  // Finds where the value that starts at buf_[pos_] ends; a positive end
  // index, or 0 when the value is cut off by the end of the input.
  Result<std::size_t> scanValue();
  // The text of the next value, consumed; an error as Read gives it.
  Result<std::string_view> nextText();
  // The text of the value just taken, once checked as Read checks it; on
  // an error what was buffered is dropped.
  Result<std::string_view> checked(std::string_view text);
  void drop();

  ByteSource& source_;
  StreamLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;       // next unread byte of buf_
  bool eof_ = false;          // the source reported its end
  Error sourceErr_;     // the source's failure, once seen
  std::size_t consumed_ = 0;
};

}  // namespace core
