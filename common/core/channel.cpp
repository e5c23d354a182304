/*
 * Sleeps threads on 32-bit words through the kernel's futex, and builds the blocking select and
 * the one-shot timer on top. A select polls its cases once, then queues one shared waiter on every
 * usable channel and sleeps until a channel claims it or the deadline passes. The timer is a
 * thread that sends once into its own channel.
 */
#include "common/core/channel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <random>
#include <vector>

namespace core {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  // The steady clock is the monotonic one, which an absolute wait of the
  // bitset kind measures against.
  timespec ts{};
  if (deadline) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    // A negative time would be rejected as invalid, which counts as a wake below, so a looping
    // caller would spin.
    if (ns < 0) ns = 0;
    ts.tv_sec = static_cast<time_t>(ns / 1000000000);
    ts.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  long r = ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
                     deadline ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
  // A word that no longer holds `expected`, or a signal, also gives true: the caller must look at
  // the word again.
  return r == 0 || errno != ETIMEDOUT;
}

void FutexWake(std::atomic<std::uint32_t>& word) {
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

namespace chan_detail {

SelectResult SelectImpl(CaseBase* const* cases, int n, std::optional<Clock::time_point> deadline) {
  // A random first case keeps one busy channel from starving the others.
  thread_local std::minstd_rand rng(static_cast<unsigned>(
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^
      static_cast<std::size_t>(Clock::now().time_since_epoch().count())));
  const int start = n > 0 ? static_cast<int>(rng() % static_cast<unsigned>(n)) : 0;

  bool any = false;
  for (int k = 0; k < n; ++k) {
    // With n = 3 and start = 2 the order is 2, 0, 1; the result carries i, the caller's position.
    int i = (start + k) % n;
    if (!cases[i]->usable()) continue;
    any = true;
    int r = cases[i]->Poll();
    if (r != 0) return {i, r > 0};
  }
  if (!any) {
    if (deadline) std::this_thread::sleep_until(*deadline);
    return {};
  }
  if (deadline && Clock::now() >= *deadline) return {};

  std::vector<int> registered;
  registered.reserve(static_cast<std::size_t>(n));
  for (;;) {
    auto w = std::make_shared<Waiter>();
    registered.clear();
    int outcome = 0;
    for (int k = 0; k < n && outcome == 0; ++k) {
      int i = (start + k) % n;
      if (!cases[i]->usable()) continue;
      outcome = cases[i]->Register(w, i);
      if (outcome == 0) registered.push_back(i);
    }
    // The waiter is already claimed and can't win again, so it leaves the queues and a fresh one
    // is made. Outcomes 1 and 2 go on to Wait, which returns once the delivery is done.
    if (outcome == 3) {
      for (int i : registered) cases[i]->Unregister(w);
      continue;
    }
    bool fired = w->Wait(deadline);
    for (int i : registered) cases[i]->Unregister(w);
    if (!fired) return {};
    return {w->fired.load(std::memory_order_acquire), !w->WasClosed()};
  }
}

}  // namespace chan_detail

Timer::Timer(std::chrono::nanoseconds d) : ch_(1) {
  const auto deadline = std::chrono::steady_clock::now() + d;
  thread_ = std::thread([this, deadline] {
    std::unique_lock<std::mutex> lk(mu_);
    if (cv_.wait_until(lk, deadline, [this] { return stopped_; })) return;
    fired_ = true;
    // Stop() can return false slightly before the value arrives.
    lk.unlock();
    ch_.TrySend(std::chrono::system_clock::now());
  });
}

Timer::~Timer() {
  // Without this the join would last the full duration.
  Stop();
  if (thread_.joinable()) thread_.join();
}

bool Timer::Stop() {
  bool stopped_now;
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_now = !stopped_ && !fired_;
    stopped_ = true;
  }
  cv_.notify_all();
  return stopped_now;
}

}  // namespace core
