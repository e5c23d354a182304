/*
 * Presents a descriptor as an istream whose refills poll it together with a wake pipe. The byte
 * that Stop writes is never read, so the pipe stays readable and every later refill reports the
 * end too.
 */
#include "eventsub/fdinput.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace eventsub {

namespace {

int makeWakePipe(core::UniqueFd (&ends)[2]) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  ends[0].reset(fds[0]);
  ends[1].reset(fds[1]);
  return fds[0];
}

}  // namespace

// wake_ is declared before buf_, so it already exists when the pipe is stored in it. Calling rdbuf
// clears the bad state that the null buffer left.
FdInput::FdInput(int fd) : std::istream(nullptr), buf_(fd, makeWakePipe(wake_)) { rdbuf(&buf_); }

FdInput::~FdInput() = default;

void FdInput::Stop() {
  if (!wake_[1]) return;
  const char b = 1;
  while (::write(wake_[1].get(), &b, 1) < 0 && errno == EINTR) {
  }
}

FdInput::Buf::int_type FdInput::Buf::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int nfds = wakeFd_ >= 0 ? 2 : 1;
    if (::poll(p, nfds, -1) < 0) {
      if (errno == EINTR) continue;
      return traits_type::eof();
    }
    // Tested before the input, so a stop wins even while bytes are waiting.
    if (nfds == 2 && (p[1].revents & POLLIN) != 0) return traits_type::eof();
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }
}

}  // namespace eventsub
