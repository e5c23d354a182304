// UniqueFd: the one owner of a file descriptor.
//
//   core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
//   if (!fd) return core::OSError("open", path, errno);
//   ... ::read(fd.get(), ...) ...
//   if (int e = fd.close(); e != 0) return core::OSError("close", path, e);
//
// Move-only. The destructor closes what is still held and ignores the
// result; a caller that reports close failures calls close() first. A
// negative number means "nothing held".
#pragma once

namespace core {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes ownership of fd (negative: nothing).
  explicit UniqueFd(int fd) noexcept : fd_(fd < 0 ? -1 : fd) {}
  ~UniqueFd() { reset(); }

  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  // The descriptor, or -1; ownership stays here.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing; the caller now owns the number.
  [[nodiscard]] int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes what is held (ignoring the result) and takes fd instead.
  void reset(int fd = -1) noexcept;

  // Closes now: the errno value of a failed close, or 0 (also when nothing
  // was held). The descriptor is released either way, as Linux releases it
  // even when close fails, so it is never closed twice.
  int close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace core
