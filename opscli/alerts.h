// alerts: alert notifications as they arrive on the notification exchange,
// or, with --last N, the N most recent ones kept in the alerts ring.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/core/duration.h"
#include "common/core/result.h"
#include "common/event/format/format.h"
#include "common/event/notification/notification.h"
#include "opscli/cmd.h"

namespace opscli {

// The largest --last, and the ring size assumed when none is stored.
inline constexpr std::int64_t maxN = 30;

class AlertsCmd final : public subCommand {
 public:
  core::Result<void> ParseFlags(const std::vector<std::string>& args) override;
  core::Result<void> Run() override;

  std::string format = "line";
  std::string key = "notification.*.*.*.alert";  // the binding key: alerts only
  core::Duration timeout{0};
  std::int64_t lastN = 0;

 private:
  // Prints the --last most recent alerts, newest first, or alertsNone.
  core::Result<void> showLastN(const event::format::NotificationFormatter& formatter);
};

// The n (at least 1) most recent alerts of the ring, newest first; fewer
// when fewer are stored. Slots that are empty or hold no notification are
// skipped with a debug record. Errors: the store's, and a head or count that
// is no decimal integer.
core::Result<std::vector<std::shared_ptr<event::notification::Payload>>> lastAlerts(std::int64_t n);

}  // namespace opscli
