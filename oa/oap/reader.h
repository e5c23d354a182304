// Byte sources for the scanner: a reader interface, readers over a text and
// over a file, and the buffered reader the scanner reads one byte at a time
// from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/core/error.h"
#include "common/core/result.h"

namespace oa::oap {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes (n > 0) into buf: the number read, 0 only at the
  // end of input, or the read failure.
  virtual core::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Reads a text that must outlive the reader.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view text) : text_(text) {}
  core::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string_view text_;
};

// Reads a file through its own descriptor, closed with the reader.
class FileReader final : public Reader {
 public:
  // The opened file, or the "open <path>: <reason>" failure.
  static core::Result<FileReader> Open(const std::string& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();
  // A read failure is "read <path>: <reason>".
  core::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A buffer over another reader. After a read failure it reports the end of
// input and keeps the failure for Failure().
class BufferedReader final : public Reader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;
  // `in` must outlive this reader.
  explicit BufferedReader(Reader& in, std::size_t size = kDefaultSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  std::size_t Size() const { return buf_.size(); }
  // The next byte (0..255), or -1 at the end of input.
  int ReadByte() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  // The next byte without consuming it, or -1.
  int PeekByte() {
    if (pos_ == end_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_]);
  }
  // The read failure met, or no error.
  const core::Error& Failure() const { return failure_; }

  core::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  bool Fill();
  Reader& in_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  core::Error failure_;
};

}  // namespace oa::oap
