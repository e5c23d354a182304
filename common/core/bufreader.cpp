/*
 * Reads bytes from a descriptor, a text or a stream through one fixed buffer. Unread bytes lie
 * between begin_ and end_; Fill appends after end_, and handing bytes out moves begin_ forward. An
 * error met by Fill waits in err_ until the bytes before it are gone and is then moved out, so it
 * is reported once. The byte reads instead keep it in failure_ and stay ended.
 */
#include "common/core/bufreader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace core {

Result<std::size_t> FdSource::Read(char* buf, std::size_t n) {
  if (idle_) {
    // A zero timeout only asks whether input is ready. The check sits outside the retry loop, so
    // idle_ runs at most once per call.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) idle_();
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return OSError("read", "", errno);
  }
}

Result<std::size_t> TextSource::Read(char* buf, std::size_t n) {
  // pos_ never passes the text's size, so the subtraction cannot wrap. Ten bytes with a chunk of 4
  // come as 4, 4, 2 and then 0.
  std::size_t k = std::min(n, text_.size() - pos_);
  if (chunk_ > 0) k = std::min(k, chunk_);
  std::memcpy(buf, text_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<std::size_t> IstreamSource::Read(char* buf, std::size_t n) {
  std::streambuf* sb = in_.rdbuf();
  if (sb == nullptr || n == 0) return std::size_t{0};
  if (sb->sgetc() == std::char_traits<char>::eof()) return std::size_t{0};  // refills once when empty
  // in_avail may report 0 or less although sgetc has just seen a byte, so at least that byte is
  // taken. Asking for no more than is available keeps sgetn from waiting for another refill.
  const std::streamsize avail = std::max<std::streamsize>(sb->in_avail(), 1);
  const auto want = static_cast<std::streamsize>(std::min<std::size_t>(n, static_cast<std::size_t>(avail)));
  return static_cast<std::size_t>(sb->sgetn(buf, want));
}

BufReader::BufReader(ByteSource& source, std::size_t size) : source_(source), buf_(std::max<std::size_t>(size, 16), '\0') {}

int BufReader::Fill() {
  // Callers must leave free room: a request for 0 bytes would look like the end of input.
  auto got = source_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!got) {
    err_ = got.error();
    return -1;
  }
  end_ += *got;
  return *got > 0 ? 1 : 0;
}

bool BufReader::FillByte() {
  if (bytesEnded_) return false;
  if (err_) {  // left by a Read or ReadLine
    bytesEnded_ = true;
    failure_ = std::exchange(err_, Error());
    return false;
  }
  begin_ = end_ = 0;
  const int got = Fill();
  if (got > 0) return true;
  bytesEnded_ = true;
  if (got < 0) failure_ = std::exchange(err_, Error());
  return false;
}

Result<std::size_t> BufReader::Read(char* dst, std::size_t n) {
  if (n == 0) return std::size_t{0};
  if (Buffered() == 0) {
    if (err_) return std::exchange(err_, Error());
    // The buffer is empty here, so reading straight into dst cannot overtake earlier bytes.
    if (n >= buf_.size()) return source_.Read(dst, n);  // nothing gained by copying
    begin_ = end_ = 0;
    if (Fill() < 0) return std::exchange(err_, Error());
    if (Buffered() == 0) return std::size_t{0};
  }
  const std::size_t k = std::min(n, Buffered());
  std::memcpy(dst, buf_.data() + begin_, k);
  begin_ += k;
  return k;
}

Result<BufReader::LinePiece> BufReader::ReadLine() {
  for (;;) {
    const char* first = buf_.data() + begin_;
    if (const void* nl = std::memchr(first, '\n', Buffered())) {
      const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - first);
      begin_ += len + 1;
      std::string_view line(first, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return LinePiece{line, false, false};
    }
    if (Buffered() == buf_.size()) {
      // A full buffer without a line end: hand it out, keeping back a final
      // "\r" that may be the first half of "\r\n".
      std::size_t len = Buffered();
      // With a buffer of 16, fifteen bytes and "\r\n" give a piece of 15 with `more` set, then an
      // empty piece that ends the line.
      if (buf_[end_ - 1] == '\r') --len;
      begin_ += len;
      return LinePiece{std::string_view(first, len), true, false};
    }
    // Moves the unread bytes to the front to make room for Fill, which overwrites the piece handed
    // out before.
    if (begin_ > 0) {
      std::memmove(buf_.data(), first, Buffered());
      end_ -= begin_;
      begin_ = 0;
    }
    if (err_) {
      if (Buffered() > 0) break;  // the bytes first, the error next time
      return std::exchange(err_, Error());
    }
    const int got = Fill();
    if (got > 0) continue;
    if (got < 0 && Buffered() == 0) return std::exchange(err_, Error());
    break;
  }
  // The end of input (or an error) after the last bytes of a line.
  if (Buffered() == 0) return LinePiece{std::string_view(), false, true};
  std::string_view rest(buf_.data() + begin_, Buffered());
  begin_ = end_;
  // An error that cut the line short sets `more`, and the next call reports it. A final "\r"
  // without "\n" stays in the piece.
  return LinePiece{rest, static_cast<bool>(err_), false};
}

}  // namespace core
