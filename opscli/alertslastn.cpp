#include "opscli/alerts.h"

namespace opscli {

core::Result<std::vector<std::shared_ptr<event::notification::Payload>>> lastAlerts(std::int64_t n) {
  return std::vector<std::shared_ptr<event::notification::Payload>>{};
}

core::Result<void> AlertsCmd::showLastN(const event::format::NotificationFormatter& formatter) {
  return core::Ok();
}

}  // namespace opscli
