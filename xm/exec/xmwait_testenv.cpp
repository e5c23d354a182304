#include "xm/exec/xmwait_testenv.h"

namespace xm::testenv {

ManualClock::ManualClock(core::Time start) : now(start), start_(start) { setAgentClock(this); }

ManualClock::~ManualClock() { setAgentClock(nullptr); }

std::chrono::steady_clock::time_point ManualClock::Steady() {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(now.Sub(start_)));
}

bool ManualClock::Sleep(core::Duration d, const core::WakeChan&, const core::Chan<std::monostate>&) {
  sleeps.push_back(d);
  now = now.Add(d);
  return false;
}

}  // namespace xm::testenv
