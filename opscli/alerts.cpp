/*
 * Shows alert notifications, either the most recent ones or a stream of them. ParseFlags has to
 * run first, as it fills the format, count and timeout that Run reads; Run checks Consul before
 * taking either path.
 */
#include "opscli/alerts.h"

#include "opscli/stream.h"

namespace opscli {

core::Result<void> AlertsCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("alerts");
  flags.StringVar(&format, "format", "line", "Output format of notifications (json|pretty|line|block|message)");
  flags.IntVar(&lastN, "last", 0, "Show the most recent N alerts, if available");
  flags.DurationVar(&timeout, "timeout", core::Duration(0), "Exit after duration");
  if (auto r = parseStreamFlags(flags, "alerts", args); !r) return r;
  // Tested after parsing, since lastN holds no user value before that; maxN itself passes, -1 is
  // refused.
  if (lastN < 0 || lastN > maxN) return core::Error::New(translate::T2("alertsInvalidValue", "-last", lastN, maxN));
  return core::Ok();
}

core::Result<void> AlertsCmd::Run() {
  if (auto r = checkConsul(); !r) return r;
  // alerts keeps the formatter's colour as the event library set it.
  const event::format::NotificationFormatter* formatter =
      chooseFormatter(event::format::NotificationFormatters(), format, "line");
  // The default 0 goes on to the stream, so -last 0 acts like leaving the option out; -last 5
  // returns here.
  if (lastN > 0) return showLastN(*formatter);

  const StreamSpec spec{.exchange = "zol.notification", .bindingKey = key, .consumerTag = "zol-ops-notifications",
                        .listeningID = "alertListening", .completedID = "streamCompleted", .timeout = timeout};
  return streamPayloads<event::notification::Payload>(
      spec, [&](const event::ZOLEvent&, const auto& n) -> std::optional<std::string> { return formatter->Format(n); },
      true);
}

}  // namespace opscli
