// Buffered reading of bytes from files, pipes, standard input or texts.
//
//   core::FdSource in(0);
//   core::BufReader r(in, 4096);
//   auto piece = r.ReadLine();   // one line, or a buffer's worth of a long one
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <utility>

#include "common/core/result.h"

namespace core {

// Where a BufReader takes its bytes from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at most n (above 0) bytes into buf: the count read, above 0; 0 at
  // the end of input; or the error.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // `idle` (empty: none) runs before a read that would have to wait for
  // input, so the reader can finish what is pending meanwhile. Sources that
  // never wait ignore it.
  virtual void SetIdle(std::function<void()> idle) { (void)idle; }
};

// A file descriptor, not owned. Interrupted reads are retried.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;
  void SetIdle(std::function<void()> idle) override { idle_ = std::move(idle); }

 private:
  int fd_;
  std::function<void()> idle_;
};

// A text, handed out at most `chunk` bytes per read (0: all that is asked).
class TextSource final : public ByteSource {
 public:
  explicit TextSource(std::string text, std::size_t chunk = 0) : text_(std::move(text)), chunk_(chunk) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

// A standard input stream, not owned. A read hands out what the stream's
// buffer holds after at most one refill, so values arriving on a pipe are
// seen as they come rather than once a whole read's worth has arrived.
class IstreamSource final : public ByteSource {
 public:
  explicit IstreamSource(std::istream& in) : in_(in) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::istream& in_;
};

// A buffer of a fixed size over a source. The source must outlive it.
class BufReader {
 public:
  // `size` is the buffer's size; sizes below 16 are raised to 16.
  explicit BufReader(ByteSource& source, std::size_t size = 4096);
  BufReader(const BufReader&) = delete;
  BufReader& operator=(const BufReader&) = delete;

  std::size_t Size() const { return buf_.size(); }
  // Bytes read from the source and not yet handed out.
  std::size_t Buffered() const { return end_ - begin_; }

  // At most n bytes: what the buffer holds, or else one read of the source.
  // 0 at the end of input (or when n is 0). An error of the source is
  // reported once the buffered bytes are handed out.
  Result<std::size_t> Read(char* dst, std::size_t n);

  // One piece of a line, without its line end ("\n" or "\r\n"). `more` is
  // set when the line did not fit into the buffer and continues in the next
  // piece; `end` when the input ended before any byte of a line. A last
  // line without a line end comes whole, with `more` clear. The bytes stay
  // valid until the next call.
  struct LinePiece {
    std::string_view bytes;
    bool more = false;
    bool end = false;
  };
  Result<LinePiece> ReadLine();

  // Byte at a time, for scanners: the next byte (0..255), or -1 at the end
  // of input or after a read failure, which Failure() then reports. Once
  // either was met these never read the source again.
  int ReadByte() {
    if (begin_ == end_ && !FillByte()) return -1;
    return static_cast<unsigned char>(buf_[begin_++]);
  }
  // The next byte without consuming it, or -1.
  int PeekByte() {
    if (begin_ == end_ && !FillByte()) return -1;
    return static_cast<unsigned char>(buf_[begin_]);
  }
  // The read failure ReadByte or PeekByte met, or no error.
  const Error& Failure() const { return failure_; }

 private:
  // Reads once from the source into the free end of the buffer: 1 when
  // bytes came, 0 at the end of input, -1 on an error (kept in err_).
  int Fill();
  // Refills the empty buffer for the byte reads; false at the end of input
  // or on a failure.
  bool FillByte();

  ByteSource& source_;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Error err_;
  Error failure_;       // of the byte reads
  bool bytesEnded_ = false;
};

}  // namespace core
