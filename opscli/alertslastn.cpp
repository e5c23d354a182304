/*
 * Reads the alerts ring from Consul, parses its slots oldest first and hands back the tail of that
 * list in reverse, which showLastN prints through the formatter it is given.
 */
#include "opscli/alerts.h"

#include <algorithm>

#include "alerttrack/ring.h"
#include "common/consul/consul.h"
#include "common/event/parse/parse.h"

namespace opscli {

core::Result<std::vector<std::shared_ptr<event::notification::Payload>>> lastAlerts(std::int64_t n) {
  using Alerts = std::vector<std::shared_ptr<event::notification::Payload>>;
  auto client = consul::Client();
  if (!client) return client.error();
  auto ring = alerttrack::ReadRing(*client);
  if (!ring) return ring.error();
  if (!ring->hasHead) {
    logger().Debug("alertsNone");
    return Alerts{};
  }
  // An unusable stored size is logged and does not stop the read.
  if (ring->badSize) logger().Warn("alertsInvalidMax", *ring->badSize, maxN);

  Alerts collected;
  for (std::size_t j = 0; j < ring->alerts.size(); ++j) {
    const auto& slot = ring->alerts[j];
    const std::string name = alerttrack::SlotName(slot.slot);
    logger().Debug("alertsSlotRead", alerttrack::SlotKey(slot.slot));
    if (slot.payload.empty()) {
      logger().Debug("alertsMissingPayload", alerttrack::kEventsPrefix, name);
      continue;
    }
    auto p = event::parse::Payload("notification", slot.payload);
    auto alert = p ? std::dynamic_pointer_cast<event::notification::Payload>(*p) : nullptr;
    // A failed parse and a payload of another type both end up null here; p.error() may be read
    // only in the first case.
    if (!alert) {
      logger().Debug("alertsUnparsable", j, p ? std::string("not a notification") : p.error().text());
      continue;
    }
    collected.push_back(std::move(alert));
  }
  // The newest alerts, newest first.
  const auto want = static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(n, ring->count)));
  // Bounded twice so the iterator cannot pass rend. With n = 5, a ring count of 4 and 3 parsed
  // slots, want is 4 and the 3 parsed alerts are returned. A negative count gives an empty list.
  Alerts newest(collected.rbegin(), collected.rbegin() + static_cast<std::ptrdiff_t>(std::min(want, collected.size())));
  logger().Debug("alertsReturned", newest.size());
  return newest;
}

core::Result<void> AlertsCmd::showLastN(const event::format::NotificationFormatter& formatter) {
  auto alerts = lastAlerts(lastN);
  if (!alerts) return alerts.error();
  if (alerts->empty()) {
    Println("alertsNone");
    return core::Ok();
  }
  for (const auto& a : *alerts) Printf("%s\n", formatter.Format(*a));
  return core::Ok();
}

}  // namespace opscli
