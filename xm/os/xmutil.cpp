#include "xm/os/xmutil.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>

#include "common/core/env.h"
#include "xm/options/xmoptions.h"
#include "xm/os/xmthreads.h"

namespace xm {

namespace {

// Longer sleeps are cut to this, so a deadline never overflows the steady
// clock; no wait of the agent comes near it.
constexpr core::Duration kLongestSleep = std::chrono::hours(24 * 366);

class SystemClock final : public AgentClock {
 public:
  core::Time Now() override { return core::Time::Now(); }
  std::int64_t NowUnixNano() override {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  std::chrono::steady_clock::time_point Steady() override { return std::chrono::steady_clock::now(); }
  bool Sleep(core::Duration d, const core::WakeChan& wake, const core::Chan<std::monostate>& stop) override {
    d = std::clamp(d, core::Duration::zero(), kLongestSleep);
    std::optional<std::monostate> woken, stopped;
    core::SelectResult r = wake.valid()
                               ? core::SelectFor(d, core::OnRecv(wake.chan(), &woken), core::OnRecv(stop, &stopped))
                               : core::SelectFor(d, core::OnRecv(stop, &stopped));
    return !r.timed_out();
  }
};

SystemClock systemClock;
std::atomic<AgentClock*> installed{&systemClock};

std::mutex randMu;
std::mt19937_64 randSrc;  // guarded by randMu

// A run worker's nap on its task's channel, for ctlWake to find: the
// channel object it naps on and its thread's word, linked on its stack.
struct Napper {
  const core::WakeChan* wake;
  std::atomic<std::uint32_t>* word;
  Napper* prev = nullptr;
  Napper* next = nullptr;
};
// Kept in lists by the channel object's address, each with its own lock,
// so the naps of a thousand workers seldom meet on one lock or cache line.
struct alignas(64) Nappers {
  std::mutex mu;
  Napper* head = nullptr;  // guarded by mu
};
Nappers napperLists[64];
Nappers& nappersOf(const core::WakeChan* wake) {
  return napperLists[(reinterpret_cast<std::uintptr_t>(wake) * 0x9E3779B97F4A7C15ull) >> 58];
}

}  // namespace

AgentClock& agentClock() { return *installed.load(std::memory_order_acquire); }

void setAgentClock(AgentClock* clock) {
  installed.store(clock != nullptr ? clock : &systemClock, std::memory_order_release);
}

void ctlSleep(core::Duration d, const core::WakeChan& wake) {
  if (u.Xnowait) return;
  Threads::StopWatch stop(runThreads());
  agentClock().Sleep(d, wake, stop.chan());
}

void ctlSleepOn(core::Duration d, const core::WakeChan& wake) {
  if (u.Xnowait) return;
  Threads& owner = runThreads();
  std::atomic<std::uint32_t>* word =
      installed.load(std::memory_order_acquire) == &systemClock ? owner.napWord() : nullptr;
  if (word == nullptr) return ctlSleep(d, wake);
  const auto deadline = std::chrono::steady_clock::now() + std::clamp(d, core::Duration::zero(), kLongestSleep);
  // Napping before it is linked: a wake that finds it ends it.
  word->store(Threads::kNapping);
  Napper self{&wake, word};
  Nappers& list = nappersOf(&wake);
  // Unlinked as it was linked, whatever becomes of the channel meanwhile.
  const bool linked = wake.valid();
  if (linked) {
    std::lock_guard<std::mutex> lk(list.mu);
    self.next = list.head;
    if (list.head != nullptr) list.head->prev = &self;
    list.head = &self;
  }
  owner.Nap(*word, deadline);
  if (linked) {
    std::lock_guard<std::mutex> lk(list.mu);
    if (self.prev != nullptr) self.prev->next = self.next;
    else list.head = self.next;
    if (self.next != nullptr) self.next->prev = self.prev;
  }
  word->store(Threads::kAwake, std::memory_order_relaxed);
}

void ctlWake(const core::WakeChan& wake) {
  if (!wake.valid()) return;
  wake.Wake();
  Nappers& list = nappersOf(&wake);
  std::lock_guard<std::mutex> lk(list.mu);
  for (Napper* n = list.head; n != nullptr; n = n->next) {
    if (n->wake == &wake && Threads::Rouse(*n->word)) return;
  }
}

void plainSleep(core::Duration d) { agentClock().Sleep(d, core::WakeChan(), core::Chan<std::monostate>()); }

std::string tempDir() {
  std::string t = core::Getenv("TMPDIR");
  return t.empty() ? "/tmp" : t;
}

core::Time alignEpoch() { return core::Time::FromDate(2016, 1, 1, 0, 0, 0, 0, core::Zone::UTC()); }

bool isTimeOfDay(const core::Time& t) { return t.Year() <= 1; }

core::Duration alignedSleep(const core::Time& now, core::Duration d) {
  if (d <= core::Duration::zero()) return core::Duration::zero();
  core::Duration elapsed = now.Sub(alignEpoch());
  auto k = elapsed / d;
  // Before the epoch the division rounds toward zero, which is one period
  // past the previous boundary: step back so the sleep stays in (0, d].
  if (elapsed < core::Duration::zero() && elapsed % d != core::Duration::zero()) --k;
  return d * (k + 1) - elapsed;
}

namespace {

// Today's date of `now` in the zone of `t`, at the wall-clock time of `t`,
// plus `days`.
core::Time atTimeOfDay(const core::Time& t, const core::Time& now, int days) {
  core::Time today = now.In(t.zone());
  return core::Time::FromDate(today.Year(), today.Month(), today.Day() + days, t.Hour(), t.Minute(), t.Second(),
                              t.Nanosecond(), t.zone());
}

}  // namespace

core::Time waitTime(const core::Time& t, const core::Time& now) {
  if (!isTimeOfDay(t)) return t;
  // The instant the wait itself ends at (untilTarget), also when now is
  // exactly on it.
  core::Time today = atTimeOfDay(t, now, 0);
  return now.Before(today) ? today : atTimeOfDay(t, now, 1);
}

UntilTarget untilTarget(const core::Time& t, const core::Time& now) {
  UntilTarget u;
  if (isTimeOfDay(t)) {
    u.target = atTimeOfDay(t, now, 0);
    u.kind = UntilTarget::Kind::kToday;
    if (!now.Before(u.target)) {
      u.target = atTimeOfDay(t, now, 1);
      u.kind = UntilTarget::Kind::kTomorrow;
    }
  } else if (now.Before(t)) {
    u.target = t;
    u.kind = UntilTarget::Kind::kDateTime;
  } else {
    u.target = t;
    u.kind = UntilTarget::Kind::kPassed;
    return u;
  }
  u.sleep = u.target.Sub(now);
  return u;
}

core::Duration fuzzFor(core::Duration minexecfreq, double pct, double r) {
  double product = static_cast<double>(minexecfreq.count()) * (pct / 100 * r);
  return core::Duration(static_cast<core::Duration::rep>(product));
}

double fuzzFraction() {
  std::lock_guard<std::mutex> lk(randMu);
  // 53 random bits: exactly representable, never 1.
  return static_cast<double>(randSrc() >> 11) * 0x1.0p-53;
}

void seedFuzz(std::uint64_t seed) {
  std::lock_guard<std::mutex> lk(randMu);
  randSrc.seed(seed);
}

}  // namespace xm
