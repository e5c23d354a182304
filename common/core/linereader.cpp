/*
 * Cuts the bytes of a file descriptor into lines while holding a bounded number of them. Next
 * searches the bytes on hand for a line end and calls fill when it finds none. Both work on one
 * buffer through start_ and scanned_, and the first error is kept for later calls.
 */
#include "common/core/linereader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace core {

const Error ErrLineTooLong = Error::New("line too long");

// A bound below 2 is raised to 2, room for one byte and its "\n".
LineReader::LineReader(int fd, std::string name, std::size_t limit)
    : fd_(fd), name_(std::move(name)), limit_(limit < 2 ? 2 : limit) {}

Result<bool> LineReader::fill() {
  // Drop what was returned before the buffer grows.
  if (start_ > 0) {
    buf_.erase(0, start_);
    // scanned_ counts from start_, so it stays right when the front is cut off.
    start_ = 0;
  }
  const std::size_t chunk = limit_ < 65536 ? limit_ : 65536;
  const std::size_t old = buf_.size();
  buf_.resize(old + chunk);
  while (true) {
    ssize_t n = ::read(fd_, buf_.data() + old, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, since later calls may change errno.
      int e = errno;
      buf_.resize(old);
      return OSError("read", name_, e);
    }
    buf_.resize(old + static_cast<std::size_t>(n));
    return n > 0;
  }
}

Result<std::optional<std::string>> LineReader::Next() {
  if (err_) return err_;
  while (true) {
    const char* begin = buf_.data() + start_ + scanned_;
    const std::size_t avail = buf_.size() - start_ - scanned_;
    if (const void* nl = avail > 0 ? std::memchr(begin, '\n', avail) : nullptr) {
      std::size_t len = static_cast<std::size_t>(static_cast<const char*>(nl) - (buf_.data() + start_));
      // A read can bring the "\n" along with too many bytes: with limit 8, "ok\n123456789012\n"
      // arrives as 8 + 8 bytes and the second line has len 12.
      if (len + 1 > limit_) break;
      std::string line = buf_.substr(start_, len);
      start_ += len + 1;
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ++lines_;
      return std::optional<std::string>(std::move(line));
    }
    // These bytes are not searched again after the next fill.
    scanned_ += avail;
    if (scanned_ >= limit_) break;
    if (eof_) {
      if (scanned_ == 0) return std::optional<std::string>();
      std::string line = buf_.substr(start_, scanned_);
      start_ += scanned_;
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      ++lines_;
      return std::optional<std::string>(std::move(line));
    }
    auto more = fill();
    if (!more) {
      err_ = more.error();
      return err_;
    }
    if (!*more) eof_ = true;
  }
  err_ = Error::Wrap("line " + std::to_string(lines_ + 1) + " of " + name_ + " is longer than " +
                         std::to_string(limit_) + " bytes",
                     ErrLineTooLong);
  return err_;
}

}  // namespace core
