#include "xm/os/xmthreads.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "common/core/channel.h"

namespace xm {

namespace {

// The longest a wait sleeps before it looks at the clock again: a test
// clock that moves without a Poke is noticed within this time.
constexpr auto kSlice = std::chrono::milliseconds(50);

// How long a thread whose body returned waits for another before it ends.
constexpr auto kIdle = std::chrono::seconds(10);

// The thread's entry and its owner, set while the thread serves an owner.
thread_local const Threads* servedOwner = nullptr;
thread_local void* servedEntry = nullptr;

}  // namespace

bool StopSignal::requested() const { return owner_.stopRequested(); }

bool StopSignal::waitFor(core::Duration d) const { return owner_.waitFor(d); }

void StopSignal::setWaiting(bool waiting) const {
  if (entry_ != nullptr) entry_->waiting.store(waiting, std::memory_order_relaxed);
}

void StopSignal::rename(std::string name) const {
  if (entry_ == nullptr) return;
  std::lock_guard<std::mutex> lk(owner_.mu_);
  entry_->name = std::move(name);
}

Threads::Entry* Threads::current() const {
  return servedOwner == this ? static_cast<Entry*>(servedEntry) : nullptr;
}

Threads::Threads() : Threads([] { return std::chrono::steady_clock::now(); }) {}

Threads::Threads(Clock clock) : clock_(std::move(clock)), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Threads::~Threads() {
  RequestStop();
  JoinAll();
}

void Threads::Start(std::string name, std::function<void(const StopSignal&)> body) {
  std::unique_lock<std::mutex> lk(mu_);
  if (!idle_.empty() && !draining_) {
    Entry* e = idle_.back();
    idle_.pop_back();
    e->name = std::move(name);
    e->busy = true;
    e->next = std::move(body);
    // Woken once the lock is let go, so that it does not wake only to wait
    // for the lock: the thread finds its body under the lock whenever it
    // looks, and the condition it waits on outlives its entry.
    std::shared_ptr<std::condition_variable> ready = e->ready;
    lk.unlock();
    ready->notify_one();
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
  e.stopEpoch = epoch_.load(std::memory_order_relaxed);
  if (stop_) e.stop.Close();
  Entry* self = &e;
  e.thread = std::thread([this, self] { serve(self); });
}

void Threads::serve(Entry* self) {
  servedOwner = this;
  servedEntry = self;
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    Body body = std::move(self->next);
    self->next = nullptr;
    lk.unlock();
    body(StopSignal(*this, self));
    body = nullptr;  // what it holds goes before the owner hears of the end
    lk.lock();
    self->busy = false;
    self->waiting.store(false, std::memory_order_relaxed);
    cv_.notify_all();
    if (stop_ || draining_) break;
    idle_.push_back(self);
    self->ready->wait_for(lk, kIdle, [&] { return self->next != nullptr || stop_ || draining_; });
    if (self->next == nullptr) {
      auto it = std::find(idle_.begin(), idle_.end(), self);
      if (it != idle_.end()) idle_.erase(it);
      break;
    }
  }
  self->done = true;
  servedOwner = nullptr;
  servedEntry = nullptr;
  cv_.notify_all();
}

void Threads::wakeIdle() {
  for (Entry* e : idle_) e->ready->notify_one();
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
    for (Entry& e : threads_) {
      e.stop.Close();
      Rouse(e.nap);
    }
    wakeIdle();
  }
  cv_.notify_all();
}

core::Chan<std::monostate> Threads::stopChan() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stopCh_;
}

Threads::StopWatch::StopWatch(Threads& owner) : owner_(owner) {
  // The thread's own channel is made with it and never replaced while it
  // lives: no lock to take.
  if (Entry* e = owner_.current(); e != nullptr && e->stopEpoch == owner_.epoch_.load(std::memory_order_acquire)) {
    chan_ = &e->stop;
    return;
  }
  core::Chan<std::monostate> ch(0);
  std::lock_guard<std::mutex> lk(owner_.mu_);
  if (owner_.stop_) ch.Close();
  at_ = owner_.watches_.insert(owner_.watches_.end(), std::move(ch));
  chan_ = &*at_;
  own_ = true;
}

Threads::StopWatch::~StopWatch() {
  if (!own_) return;
  std::lock_guard<std::mutex> lk(owner_.mu_);
  owner_.watches_.erase(at_);
}

std::atomic<std::uint32_t>* Threads::napWord() const {
  Entry* e = current();
  return e != nullptr ? &e->nap : nullptr;
}

bool Threads::Nap(std::atomic<std::uint32_t>& word, std::chrono::steady_clock::time_point deadline) const {
  // The word was set napping before the stop flag is read here, and
  // RequestStop sets the flag before it rouses the words (both in the one
  // total order): either this sees the request or the request sees the nap.
  for (;;) {
    if (stop_.load(std::memory_order_seq_cst)) return true;
    if (word.load(std::memory_order_acquire) != kNapping) return true;
    if (!core::FutexWait(word, kNapping, deadline)) return false;
  }
}

bool Threads::Rouse(std::atomic<std::uint32_t>& word) {
  std::uint32_t was = kNapping;
  if (!word.compare_exchange_strong(was, kRoused)) return false;
  core::FutexWake(word);
  return true;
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
  // The channels of threads made before stay closed: their waits make
  // channels of their own from now on.
  if (stop_) epoch_.fetch_add(1, std::memory_order_release);
  stop_ = false;
}

std::vector<std::string> Threads::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> names;
  for (const Entry& e : threads_)
    if (e.busy && !e.waiting.load(std::memory_order_relaxed)) names.push_back(e.name);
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
