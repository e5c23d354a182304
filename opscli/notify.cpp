/*
 * Builds one notification from the command line and publishes it over AMQP. ParseFlags checks the
 * level and assembles the message, so Run uses both without checking again. A missing message, a
 * bad level and a failed publish each print a text and end through ExitWith(1).
 */
#include "opscli/notify.h"

#include "common/event/event.h"
#include "common/event/notification/notification.h"
#include "common/event/publisher/publisher.h"

namespace opscli {

core::Result<void> NotifyCmd::ParseFlags(const std::vector<std::string>& args) {
  core::FlagSet flags("notify");
  flags.StringVar(&level, "level", event::notification::ToString(event::notification::Level::info),
                  "Level of the notification (info|warn|alert)");
  if (auto r = parseCommandFlags(flags, "notify", args); !r) return r;
  if (flags.NArg() == 0) {
    Println("notifyMissingMessage");
    cmdUsage("notify");
    return ExitWith(1);
  }
  // The second half of the pair flags a level that did not parse; Run later uses the first half
  // alone.
  if (event::notification::ParseLevel(level).second) {
    Println("notifyInvalidLevel", level);
    cmdUsage("notify");
    return ExitWith(1);
  }
  // The arguments disk and full give "disk full"; clearing first keeps a repeated parse from
  // appending.
  message.clear();
  for (const auto& word : flags.Args()) {
    if (!message.empty()) message += ' ';
    message += word;
  }
  return core::Ok();
}

core::Result<void> NotifyCmd::Run() {
  if (auto r = checkConsul(); !r) return r;
  auto publisher = event::publisher::NewAMQP("zol.notification");
  if (!publisher) return publisher.error();
  // Shut down on every way out, so the broker sees the connection closed.
  struct Closer {
    // closer is declared after publisher and so destroyed before it, which keeps this reference
    // valid during Shutdown.
    event::publisher::AMQPPublisher& p;
    ~Closer() { (void)p.Shutdown(); }
  } closer{**publisher};

  auto payload = event::notification::NewBase();
  payload->Level = event::notification::ParseLevel(level).first;
  payload->Message = message;
  auto e = event::New(payload);
  if (!e) {
    Println("notifyEventError", e.error().text());
    return ExitWith(1);
  }
  if (auto r = (*publisher)->Publish(&*e); !r) {
    Println("notifyPublishError", r.error().text());
    return ExitWith(1);
  }
  logger().Debug("messagePublishSuccess", message);
  return core::Ok();
}

}  // namespace opscli
