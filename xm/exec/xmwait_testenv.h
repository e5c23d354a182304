// A clock for the waits that moves only when a wait sleeps: every sleep is
// recorded and returns at once, having moved the time on by its length.
#pragma once

#include <chrono>
#include <vector>

#include "common/core/timefmt.h"
#include "xm/os/xmutil.h"

namespace xm::testenv {

class ManualClock final : public AgentClock {
 public:
  // Installs itself as the agent's clock until it goes.
  explicit ManualClock(core::Time start);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  core::Time Now() override { return now; }
  std::chrono::steady_clock::time_point Steady() override;
  bool Sleep(core::Duration d, const core::WakeChan& wake, const core::Chan<std::monostate>& stop) override;

  core::Time now;
  std::vector<core::Duration> sleeps;

 private:
  core::Time start_;
};

}  // namespace xm::testenv
