/*
 * Both ways of closing a descriptor update fd_ before calling ::close.
 */
#include "common/core/uniquefd.h"

#include <unistd.h>

#include <cerrno>

namespace core {

// Given the number already held, this closes nothing: reset(5) while holding 5 leaves 5 open.
void UniqueFd::reset(int fd) noexcept {
  int old = fd_;
  fd_ = fd < 0 ? -1 : fd;
  if (old >= 0 && old != fd_) ::close(old);
}

int UniqueFd::close() noexcept {
  int fd = release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace core
