#include "common/core/channel.h"

#include <random>
#include <vector>

namespace core {
namespace chan_detail {

SelectResult SelectImpl(CaseBase* const* cases, int n, std::optional<Clock::time_point> deadline) {
  // A random first case keeps one busy channel from starving the others.
  thread_local std::minstd_rand rng(static_cast<unsigned>(
      std::hash<std::thread::id>()(std::this_thread::get_id()) ^
      static_cast<std::size_t>(Clock::now().time_since_epoch().count())));
  const int start = n > 0 ? static_cast<int>(rng() % static_cast<unsigned>(n)) : 0;

  bool any = false;
  for (int k = 0; k < n; ++k) {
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
    lk.unlock();
    ch_.TrySend(std::chrono::system_clock::now());
  });
}

Timer::~Timer() {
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
