// The publisher's exchange table: which payload type each exchange carries.
// Header only, so the publisher records below the event tools (xp) and the
// publisher command read the same rows without linking the event library.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

namespace event {

inline constexpr std::pair<std::string_view, std::string_view> kPublisherExchanges[] = {
    {"zol.job", "job"},
    {"zol.heartbeat", "metric"},
    {"zol.log", "log"},
    {"zol.metric", "metric"},
    {"zol.notification", "notification"},
    {"zol.ledger", "ledger"},
    {"zol.application.topic", "application"},
    {"zol.application", "application"},
};

// The payload type of `exchange` in the table above; nothing for any other.
constexpr std::optional<std::string_view> PublisherExchangePayloadType(std::string_view exchange) {
  for (const auto& [ex, type] : kPublisherExchanges) {
    if (ex == exchange) return type;
  }
  return std::nullopt;
}

}  // namespace event
