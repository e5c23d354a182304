#include "xm/os/xmthreads.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace xm {

namespace {

// The longest a wait sleeps before it looks at the clock again: a test
// clock that moves without a Poke is noticed within this time.
constexpr auto kSlice = std::chrono::milliseconds(50);

}  // namespace

bool StopSignal::requested() const { return owner_.stopRequested(); }

bool StopSignal::waitFor(core::Duration d) const { return owner_.waitFor(d); }

Threads::Threads() : Threads([] { return std::chrono::steady_clock::now(); }) {}

Threads::Threads(Clock clock) : clock_(std::move(clock)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Threads::~Threads() {
  RequestStop();
  JoinAll();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void Threads::Start(std::string name, std::function<void(const StopSignal&)> body) {
  std::lock_guard<std::mutex> lk(mu_);
  // Finished threads are joined here, so a long-running agent does not
  // gather them.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  Entry& e = threads_.emplace_back();
  e.name = std::move(name);
  Entry* self = &e;
  e.thread = std::thread([this, self, body = std::move(body)] {
    body(StopSignal(*this));
    std::lock_guard<std::mutex> lk(mu_);
    self->done = true;
    cv_.notify_all();
  });
}

void Threads::RequestStop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stop_ && stopFd_ >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    }
    stop_ = true;
    stopCh_.Close();
  }
  cv_.notify_all();
}

core::Chan<std::monostate> Threads::stopChan() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stopCh_;
}

bool Threads::stopRequested() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stop_;
}

void Threads::JoinAll() {
  std::list<Entry> taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    taken.swap(threads_);
  }
  // Joined without the lock: the bodies take it as they end.
  for (Entry& e : taken) e.thread.join();
}

void Threads::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  if (stop_ && stopFd_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(stopFd_, &count, sizeof count);
  }
  if (stop_) stopCh_ = core::Chan<std::monostate>(0);
  stop_ = false;
}

std::vector<std::string> Threads::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> names;
  for (const Entry& e : threads_)
    if (!e.done) names.push_back(e.name);
  return names;
}

void Threads::Poke() {
  { std::lock_guard<std::mutex> lk(mu_); }
  cv_.notify_all();
}

bool Threads::waitFor(core::Duration d) {
  const auto deadline = clock_() + d;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    if (stop_) return true;
    auto now = clock_();
    if (now >= deadline) return false;
    auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(deadline - now);
    cv_.wait_for(lk, std::min<std::chrono::steady_clock::duration>(left, kSlice));
  }
}

Threads& agentThreads() {
  static Threads owner;
  return owner;
}

Threads& runThreads() {
  static Threads owner;
  return owner;
}

}  // namespace xm
