// Channels between threads.
//
// Chan<T> is a handle to a queue shared by its copies. Made with capacity 0
// it is an unbuffered hand-off: Send blocks until a receiver has taken the
// value. With a capacity, Send blocks only while the buffer is full. A
// default-constructed Chan is "no channel": sends fail and receives report
// closed at once, and Select never picks its cases.
//
//   core::Chan<std::string> commands(0);
//   std::thread t([&] { commands.Send("shutdown"); });
//   std::optional<std::string> c = commands.Recv();
//
// Close() wakes every waiting sender and receiver. Receivers drain what is
// buffered and then see the channel closed; senders on a closed channel get
// false (their value is dropped).
//
// Select waits for the first of several receive cases, on channels of any
// value types, with an optional time-out:
//
//   std::optional<std::string> cmd;
//   std::optional<Done> done;
//   core::SelectResult r = core::SelectFor(period, core::OnRecv(commands, &cmd),
//                                          core::OnRecv(completions, &done));
//   if (r.timed_out()) ...; else if (r.index == 0 && r.ok) use(*cmd);
//
// When several cases are ready, each has the same chance; waiting never
// spins.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace core {

// A word one thread sleeps on until another changes it and wakes it, on the
// kernel's futex: a sleep and a wake are one system call each, where a
// condition variable adds a wake of its mutex after every sleep.
//
//   std::atomic<std::uint32_t> state{kIdle};
//   // the sleeper
//   while (state.load(std::memory_order_acquire) == kIdle) core::FutexWait(state, kIdle, deadline);
//   // the waker
//   state.store(kReady, std::memory_order_release);
//   core::FutexWake(state);
//
// The waker changes the word before it wakes, and the sleeper only sleeps
// while the word still holds what it saw, so no wake is lost. A sleep may
// end without a change (a signal, a stray wake): the sleeper looks again.
// The channels' waits below sleep this way.
//
// Sleeps while `word` holds `expected`, until woken or `deadline` (none: no
// limit). False only when the deadline passed.
bool FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
               const std::optional<std::chrono::steady_clock::time_point>& deadline);
// Wakes every thread sleeping on `word`.
void FutexWake(std::atomic<std::uint32_t>& word);

template <typename T>
class Chan;

// Outcome of a receive with a time-out (or a non-blocking one, where
// kTimeout means nothing was ready).
enum class ChanStatus { kOk, kClosed, kTimeout };

namespace chan_detail {

using Clock = std::chrono::steady_clock;
inline constexpr int kTimedOut = -2;

// One blocked operation (a send, a receive or a whole select). The first
// channel that claims it decides its outcome; the claim also shuts out the
// waiter's own time-out. The waiting thread sleeps on `state` itself, and
// the winner wakes it only when it went to sleep.
struct Waiter {
  enum : std::uint32_t { kPending, kSleeping, kDelivered, kDeliveredClosed };
  std::atomic<int> fired{-1};  // index of the case that won, or kTimedOut
  // kPending, kSleeping while the waiter sleeps, then one of the delivered
  // states once the winner has finished its work.
  std::atomic<std::uint32_t> state{kPending};

  bool Claim(int idx) {
    int expected = -1;
    return fired.compare_exchange_strong(expected, idx, std::memory_order_acq_rel);
  }
  // True when the waiter sleeps and needs a wake.
  [[nodiscard]] bool Deliver(bool was_closed) {
    return state.exchange(was_closed ? kDeliveredClosed : kDelivered, std::memory_order_acq_rel) == kSleeping;
  }
  bool delivered() const { return state.load(std::memory_order_acquire) >= kDelivered; }
  // Sleeps until delivered or until the deadline; false when the deadline
  // passed first.
  bool Sleep(const std::optional<Clock::time_point>& deadline) {
    for (;;) {
      std::uint32_t s = kPending;
      if (!state.compare_exchange_strong(s, kSleeping, std::memory_order_acq_rel) && s != kSleeping) return true;
      if (!FutexWait(state, kSleeping, deadline)) return delivered();
      if (delivered()) return true;
    }
  }
  // Waits until delivered or until the deadline; false when the deadline
  // passed and the time-out won the claim.
  bool Wait(const std::optional<Clock::time_point>& deadline) {
    if (Sleep(deadline)) return true;
    if (Claim(kTimedOut)) return false;
    Sleep(std::nullopt);  // a channel claimed us first: its delivery is under way
    return true;
  }
  bool WasClosed() const { return state.load(std::memory_order_acquire) == kDeliveredClosed; }
};

// The waiters a delivery under a channel's lock found asleep, woken once the
// lock is let go (made before the lock, so it outlives it): a woken waiter
// then does not find the lock taken as it leaves the channel.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes() {
    if (one_) FutexWake(one_->state);
    for (const auto& w : more_) FutexWake(w->state);
  }
  void Deliver(const std::shared_ptr<Waiter>& w, bool was_closed) {
    if (!w->Deliver(was_closed)) return;
    if (!one_) one_ = w;
    else more_.push_back(w);
  }

 private:
  std::shared_ptr<Waiter> one_;
  std::vector<std::shared_ptr<Waiter>> more_;
};

// A receive case of a select, with its value type erased.
class CaseBase {
 public:
  virtual ~CaseBase() = default;
  virtual bool usable() const = 0;
  // Takes a ready value: 1 taken, 0 nothing ready, -1 closed.
  virtual int Poll() = 0;
  // Under the channel's lock: when ready, claims `w` for `idx` and completes
  // it (1), or finds it claimed already (2), or must start over (3);
  // otherwise queues `w` (0).
  virtual int Register(const std::shared_ptr<Waiter>& w, int idx) = 0;
  virtual void Unregister(const std::shared_ptr<Waiter>& w) = 0;
};

// A first-in first-out queue that keeps its storage: once it has held its
// most, a push or a pop allocates and frees nothing. A deque frees a block
// on the pop that empties it and makes one on the push that fills the last:
// the blocks one thread's pushes made were freed by another thread's pops
// and sat in that thread's allocator cache, so a thousand threads trading
// through a channel each gathered blocks of the receiver's heap. A popped
// element stays, moved from, until the queue empties or its room is needed.
template <typename T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  void push_back(T v) {
    // Full with popped elements in front: they make the room.
    if (head_ > 0 && items_.size() == items_.capacity()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.push_back(std::move(v));
  }
  void pop_front() {
    if (++head_ == items_.size()) clear();
  }
  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }
  template <typename Pred>
  void erase_if(Pred pred) {
    items_.erase(std::remove_if(begin(), end(), pred), items_.end());
    if (empty()) clear();
  }
  void clear() {
    items_.clear();
    head_ = 0;
  }
  // The elements it has room for without allocating.
  std::size_t capacity() const { return items_.capacity(); }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;  // the first element not popped
};

template <typename T>
struct State {
  explicit State(std::size_t capacity) : cap(capacity) {}

  struct RecvEntry {
    std::shared_ptr<Waiter> w;
    int idx;
    std::optional<T>* slot;
  };
  struct SendEntry {
    std::shared_ptr<Waiter> w;
    T* value;
  };

  std::mutex mu;
  const std::size_t cap;
  Fifo<T> buf;                    // guarded by mu
  bool closed = false;            // guarded by mu
  Fifo<RecvEntry> recvq;          // guarded by mu: blocked receivers
  Fifo<SendEntry> sendq;          // guarded by mu: blocked senders

  // Under mu: 1 when a value was moved into `out`, 0 when none is ready,
  // -1 when closed and drained.
  int TakeLocked(std::optional<T>& out, Wakes& wakes) {
    if (!buf.empty()) {
      out.emplace(std::move(buf.front()));
      buf.pop_front();
      while (!sendq.empty()) {  // room was made: move a blocked sender in
        SendEntry s = std::move(sendq.front());
        sendq.pop_front();
        if (s.w->Claim(0)) {
          buf.push_back(std::move(*s.value));
          wakes.Deliver(s.w, false);
          break;
        }
      }
      return 1;
    }
    while (!sendq.empty()) {
      SendEntry s = std::move(sendq.front());
      sendq.pop_front();
      if (s.w->Claim(0)) {
        out.emplace(std::move(*s.value));
        wakes.Deliver(s.w, false);
        return 1;
      }
    }
    return closed ? -1 : 0;
  }

  // Under mu, channel open: hands `v` to a blocked receiver or buffers it;
  // false (v untouched) when neither is possible.
  bool GiveLocked(T& v, Wakes& wakes) {
    while (!recvq.empty()) {
      RecvEntry r = std::move(recvq.front());
      recvq.pop_front();
      if (r.w->Claim(r.idx)) {
        r.slot->emplace(std::move(v));
        wakes.Deliver(r.w, false);
        return true;
      }
    }
    if (buf.size() < cap) {
      buf.push_back(std::move(v));
      return true;
    }
    return false;
  }

  void Forget(const std::shared_ptr<Waiter>& w) {
    std::lock_guard<std::mutex> lk(mu);
    recvq.erase_if([&](const RecvEntry& e) { return e.w == w; });
    sendq.erase_if([&](const SendEntry& e) { return e.w == w; });
  }

  bool Send(T& v, const std::optional<Clock::time_point>& deadline, bool try_only) {
    Wakes wakes;
    std::unique_lock<std::mutex> lk(mu);
    if (closed) return false;
    if (GiveLocked(v, wakes)) return true;
    if (try_only) return false;
    auto w = std::make_shared<Waiter>();
    sendq.push_back({w, &v});
    lk.unlock();
    if (!w->Wait(deadline)) {
      Forget(w);
      return false;
    }
    return !w->WasClosed();
  }

  ChanStatus Recv(std::optional<T>& out, const std::optional<Clock::time_point>& deadline, bool try_only) {
    Wakes wakes;
    std::unique_lock<std::mutex> lk(mu);
    int r = TakeLocked(out, wakes);
    if (r == 1) return ChanStatus::kOk;
    if (r < 0) return ChanStatus::kClosed;
    if (try_only) return ChanStatus::kTimeout;
    auto w = std::make_shared<Waiter>();
    recvq.push_back({w, 0, &out});
    lk.unlock();
    if (!w->Wait(deadline)) {
      Forget(w);
      return ChanStatus::kTimeout;
    }
    return w->WasClosed() ? ChanStatus::kClosed : ChanStatus::kOk;
  }

  bool Close() {
    Wakes wakes;
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return false;
    closed = true;
    for (RecvEntry& r : recvq) {
      if (r.w->Claim(r.idx)) wakes.Deliver(r.w, true);
    }
    for (SendEntry& s : sendq) {
      if (s.w->Claim(0)) wakes.Deliver(s.w, true);
    }
    recvq.clear();
    sendq.clear();
    return true;
  }
};

}  // namespace chan_detail

template <typename T>
class Chan {
 public:
  using value_type = T;

  // No channel.
  Chan() = default;
  // A new channel; capacity 0 makes it unbuffered.
  explicit Chan(std::size_t capacity) : s_(std::make_shared<chan_detail::State<T>>(capacity)) {}
  static Chan Make(std::size_t capacity = 0) { return Chan(capacity); }

  // False for "no channel".
  bool valid() const { return static_cast<bool>(s_); }
  explicit operator bool() const { return valid(); }

  // Blocks until a receiver takes `v` (unbuffered) or there is room in the
  // buffer. False when the channel is or becomes closed, or is none.
  bool Send(T v) const { return s_ && s_->Send(v, std::nullopt, false); }
  // Send giving up after `timeout` (false, value dropped).
  bool SendFor(T v, std::chrono::nanoseconds timeout) const {
    return s_ && s_->Send(v, chan_detail::Clock::now() + timeout, false);
  }
  // Sends only when a receiver is waiting or the buffer has room.
  bool TrySend(T v) const { return s_ && s_->Send(v, std::nullopt, true); }

  // Blocks for the next value; nullopt when the channel is closed and
  // drained (or none).
  std::optional<T> Recv() const {
    std::optional<T> out;
    if (s_) s_->Recv(out, std::nullopt, false);
    return out;
  }
  // Waits at most `timeout` for a value.
  ChanStatus RecvFor(std::chrono::nanoseconds timeout, T& out) const {
    return Finish(timeout, out, false);
  }
  // Takes a value only when one is ready now; kTimeout when none is.
  ChanStatus TryRecv(T& out) const { return Finish(std::chrono::nanoseconds(0), out, true); }
  std::optional<T> TryRecv() const {
    std::optional<T> out;
    if (s_) s_->Recv(out, std::nullopt, true);
    return out;
  }

  // Closes the channel and wakes every waiter; false when it was closed
  // already (or is none).
  bool Close() const { return s_ && s_->Close(); }
  bool closed() const {
    if (!s_) return true;
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->closed;
  }
  // Values waiting in the buffer.
  std::size_t size() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> lk(s_->mu);
    return s_->buf.size();
  }
  std::size_t capacity() const { return s_ ? s_->cap : 0; }

  // Copies of one channel compare equal.
  friend bool operator==(const Chan& a, const Chan& b) { return a.s_ == b.s_; }

 private:
  template <typename U>
  friend class RecvCase;

  ChanStatus Finish(std::chrono::nanoseconds timeout, T& out, bool try_only) const {
    if (!s_) return ChanStatus::kClosed;
    std::optional<T> v;
    ChanStatus st = s_->Recv(v, chan_detail::Clock::now() + timeout, try_only);
    if (st == ChanStatus::kOk) out = std::move(*v);
    return st;
  }

  std::shared_ptr<chan_detail::State<T>> s_;
};

// A receive case of Select: the value lands in *out (nullopt when the case
// fired because the channel is closed). Made with OnRecv.
template <typename T>
class RecvCase final : public chan_detail::CaseBase {
 public:
  RecvCase(Chan<T> ch, std::optional<T>* out) : ch_(std::move(ch)), out_(out) {}

  bool usable() const override { return ch_.valid(); }
  int Poll() override {
    chan_detail::Wakes wakes;
    std::lock_guard<std::mutex> lk(ch_.s_->mu);
    return ch_.s_->TakeLocked(*out_, wakes);
  }
  int Register(const std::shared_ptr<chan_detail::Waiter>& w, int idx) override {
    auto& s = *ch_.s_;
    chan_detail::Wakes wakes;
    std::lock_guard<std::mutex> lk(s.mu);
    bool maybe_ready = !s.buf.empty() || s.closed;
    for (const auto& e : s.sendq) {
      if (maybe_ready) break;
      maybe_ready = e.w->fired.load(std::memory_order_acquire) == -1;
    }
    if (!maybe_ready) {
      s.recvq.push_back({w, idx, out_});
      return 0;
    }
    if (!w->Claim(idx)) return 2;
    int r = s.TakeLocked(*out_, wakes);
    // A blocked sender may have timed out since it was seen: the claim is
    // ours, so the select starts over with a fresh waiter.
    if (r == 0) return 3;
    (void)w->Deliver(r < 0);  // the select's own thread: awake
    return 1;
  }
  void Unregister(const std::shared_ptr<chan_detail::Waiter>& w) override { ch_.s_->Forget(w); }

 private:
  Chan<T> ch_;
  std::optional<T>* out_;
};

template <typename T>
RecvCase<T> OnRecv(const Chan<T>& ch, std::optional<T>* out) {
  return RecvCase<T>(ch, out);
}

// The case that fired: its position among the cases, and ok = false when it
// fired because its channel was closed. index is kSelectTimeout when the
// time-out passed first.
inline constexpr int kSelectTimeout = -1;
struct SelectResult {
  int index = kSelectTimeout;
  bool ok = false;
  bool timed_out() const { return index == kSelectTimeout; }
};

namespace chan_detail {
// Waits on the cases; no deadline waits without limit. With no usable case
// and no deadline it returns a time-out at once rather than block forever.
SelectResult SelectImpl(CaseBase* const* cases, int n, std::optional<Clock::time_point> deadline);
}  // namespace chan_detail

// Blocks until one case fires.
template <typename... Cases>
SelectResult Select(Cases&&... cases) {
  chan_detail::CaseBase* list[] = {&cases...};
  return chan_detail::SelectImpl(list, static_cast<int>(sizeof...(cases)), std::nullopt);
}

// Waits at most `timeout`; a zero time-out only takes what is ready now.
template <typename... Cases>
SelectResult SelectFor(std::chrono::nanoseconds timeout, Cases&&... cases) {
  chan_detail::CaseBase* list[] = {&cases...};
  return chan_detail::SelectImpl(list, static_cast<int>(sizeof...(cases)), chan_detail::Clock::now() + timeout);
}

// An interruptible sleep. Wake() ends a sleep in progress on the same
// channel (one sleeper per wake); with nobody sleeping it has no effect and
// later sleeps are not shortened. A default-constructed WakeChan is "no
// channel": Sleep is a plain sleep and Wake does nothing. Copies share.
class WakeChan {
 public:
  WakeChan() = default;
  static WakeChan Make() {
    WakeChan w;
    w.ch_ = Chan<std::monostate>(0);
    return w;
  }
  bool valid() const { return ch_.valid(); }

  // Sleeps for `d` or until woken; true when woken.
  bool Sleep(std::chrono::nanoseconds d) const {
    if (!ch_.valid()) {
      std::this_thread::sleep_for(d);
      return false;
    }
    std::monostate m;
    return ch_.RecvFor(d, m) == ChanStatus::kOk;
  }
  // Wakes one current sleeper without blocking; true when there was one.
  bool Wake() const { return ch_.TrySend(std::monostate{}); }
  // The channel a wake arrives on, for a select that also waits on others
  // (a receive case on it is a sleeper).
  const Chan<std::monostate>& chan() const { return ch_; }

 private:
  Chan<std::monostate> ch_;
};

// Fires once: after the duration the time of firing is put on C() (which
// holds one value, so firing never blocks). Stop() prevents a pending fire.
// The timer's own thread ends with Stop() or the destructor.
class Timer {
 public:
  using Fired = std::chrono::system_clock::time_point;

  explicit Timer(std::chrono::nanoseconds d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Chan<Fired>& C() const { return ch_; }
  // True when this call stopped the timer before it fired.
  bool Stop();

 private:
  Chan<Fired> ch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;  // guarded by mu_
  bool fired_ = false;    // guarded by mu_
  std::thread thread_;
};

}  // namespace core
