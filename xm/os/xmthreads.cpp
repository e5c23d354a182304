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

// How long a thread whose body returned waits for another before it ends.
constexpr auto kIdle = std::chrono::seconds(10);

}  // namespace

bool StopSignal::requested() const { return owner_.stopRequested(); }

bool StopSignal::waitFor(core::Duration d) const { return owner_.waitFor(d); }

Threads::Threads() : Threads([] { return std::chrono::steady_clock::now(); }) {}

Threads::Threads(Clock clock) : clock_(std::move(clock)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Threads::~Threads() {
  RequestStop();
  JoinAll();
}

void Threads::Start(std::string name, std::function<void(const StopSignal&)> body) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!idle_.empty() && !draining_) {
    Entry* e = idle_.back();
    idle_.pop_back();
    e->name = std::move(name);
    e->busy = true;
    e->next = std::move(body);
    e->ready.notify_one();
    return;
  }
  // Ended threads are joined here, so a long-running agent does not gather
  // them.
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
  e.busy = true;
  e.next = std::move(body);
  Entry* self = &e;
  e.thread = std::thread([this, self] { serve(self); });
}

void Threads::serve(Entry* self) {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    Body body = std::move(self->next);
    self->next = nullptr;
    lk.unlock();
    body(StopSignal(*this));
    body = nullptr;  // what it holds goes before the owner hears of the end
    lk.lock();
    self->busy = false;
    cv_.notify_all();
    if (stop_ || draining_) break;
    idle_.push_back(self);
    self->ready.wait_for(lk, kIdle, [&] { return self->next != nullptr || stop_ || draining_; });
    if (self->next == nullptr) {
      auto it = std::find(idle_.begin(), idle_.end(), self);
      if (it != idle_.end()) idle_.erase(it);
      break;
    }
  }
  self->done = true;
  cv_.notify_all();
}

void Threads::wakeIdle() {
  for (Entry* e : idle_) e->ready.notify_one();
}

void Threads::RequestStop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!stop_ && stopFd_) {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(stopFd_.get(), &one, sizeof one);
    }
    stop_ = true;
    stopCh_.Close();
    for (const auto& w : watches_) w.Close();
    wakeIdle();
  }
  cv_.notify_all();
}

core::Chan<std::monostate> Threads::stopChan() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stopCh_;
}

Threads::StopWatch::StopWatch(Threads& owner) : owner_(owner) {
  core::Chan<std::monostate> ch(0);
  std::lock_guard<std::mutex> lk(owner_.mu_);
  if (owner_.stop_) ch.Close();
  at_ = owner_.watches_.insert(owner_.watches_.end(), std::move(ch));
}

Threads::StopWatch::~StopWatch() {
  std::lock_guard<std::mutex> lk(owner_.mu_);
  owner_.watches_.erase(at_);
}

bool Threads::stopRequested() const { return stop_.load(std::memory_order_acquire); }

void Threads::JoinAll() {
  std::list<Entry> taken;
  {
    std::lock_guard<std::mutex> lk(mu_);
    draining_ = true;
    wakeIdle();
    taken.swap(threads_);
  }
  // Joined without the lock: the bodies take it as they end.
  for (Entry& e : taken) e.thread.join();
  std::lock_guard<std::mutex> lk(mu_);
  draining_ = false;
}

void Threads::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  if (stop_ && stopFd_) {
    std::uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(stopFd_.get(), &count, sizeof count);
  }
  if (stop_) stopCh_ = core::Chan<std::monostate>(0);
  stop_ = false;
}

std::vector<std::string> Threads::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> names;
  for (const Entry& e : threads_)
    if (e.busy) names.push_back(e.name);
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
