#include "oa/oap/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace oa::oap {

core::Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, text_.size());
  std::memcpy(buf, text_.data(), k);
  text_.remove_prefix(k);
  return k;
}

core::Result<FileReader> FileReader::Open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::OSError("open", path, errno);
  return FileReader(fd, path);
}

FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::size_t> FileReader::Read(char* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return core::OSError("read", path_, errno);
  }
}

BufferedReader::BufferedReader(Reader& in, std::size_t size) : in_(in), buf_(std::max<std::size_t>(size, 1)) {}

bool BufferedReader::Fill() {
  if (eof_) return false;
  auto r = in_.Read(buf_.data(), buf_.size());
  if (!r || *r == 0) {
    eof_ = true;
    if (!r) failure_ = r.error();
    return false;
  }
  pos_ = 0;
  end_ = *r;
  return true;
}

core::Result<std::size_t> BufferedReader::Read(char* buf, std::size_t n) {
  if (pos_ == end_ && !Fill()) {
    if (failure_) return failure_;
    return std::size_t{0};
  }
  std::size_t k = std::min(n, end_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

}  // namespace oa::oap
