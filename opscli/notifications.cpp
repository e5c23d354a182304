/*
 * Prints notifications from a live stream until it times out or fails. Run takes the routing key,
 * format and time-out from the fields that ParseFlags fills, and streamPayloads does the receiving
 * and decoding.
 */
#include "opscli/notifications.h"

#include "opscli/stream.h"

namespace opscli {

core::Result<void> NotificationsCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("notifications");
  flags.StringVar(&format, "format", "line", "Output format of notifications (json|pretty|line|block|event)");
  flags.StringVar(&key, "key", "#", "Routing key filter");
  flags.DurationVar(&timeout, "timeout", core::Duration(0), "timeout duration");
  return parseStreamFlags(flags, "notifications", args);
}

core::Result<void> NotificationsCmd::Run() {
  if (auto r = checkConsul(); !r) return r;
  // A name without a registered formatter falls back to line instead of failing. The pointer is
  // non-const because the colour default is written into the formatter.
  event::format::NotificationFormatter* formatter =
      chooseFormatter(event::format::NotificationFormatters(), format, "line");
  applyColorDefault(formatter);
  const bool wholeEvent = format == "event";

  const StreamSpec spec{.exchange = "zol.notification", .bindingKey = key, .consumerTag = "zol-ops_notifications",
                        .listeningID = "notificationListening", .completedID = "streamCompleted", .timeout = timeout};
  return streamPayloads<event::notification::Payload>(
      spec, [&](const event::ZOLEvent& e, const auto& n) -> std::optional<std::string> {
        return wholeEvent ? prettyEvent(e) : formatter->Format(n);
      });
}

}  // namespace opscli
