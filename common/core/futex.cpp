/*
 * Sleeps and wakes on a 32-bit word through the raw futex system call, using the private
 * operations, which work between threads of one process only.
 */
#include "common/core/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace core {

// The kernel compares a plain 32-bit word, so the atomic must have no other size for the casts
// below.
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  // The steady clock is the monotonic one, which an absolute wait of the
  // bitset kind measures against.
  timespec ts{};
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    // The kernel refuses a negative time with EINVAL, which the return below would report as a
    // wake; zero is simply a deadline already past.
    if (ns < 0) ns = 0;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  long r = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
                     deadline ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  // A changed word (EAGAIN) and a signal (EINTR) also give true, so the caller must load the word
  // again.
  return r == 0 || errno != ETIMEDOUT;
}

void FutexWake(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace core
