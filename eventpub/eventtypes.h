// The publisher command's two tables: which payload type each exchange
// carries, and which media type each payload type is read as.
#pragma once

#include <optional>
#include <string_view>

namespace eventpub {

// The payload type of an exchange in the publisher's exchange table
// (common/event/exchanges.h). Nothing for any other exchange.
std::optional<std::string_view> ExchangePayloadType(std::string_view exchange);

// The payload-type table: metric, ledger, log, notification and the four
// notification kinds (notification.base, notification.threshold,
// notification.directed, notification.directedMail) to their media types.
// Nothing for any other type (job and application included).
std::optional<std::string_view> PayloadMediaType(std::string_view payloadType);

}  // namespace eventpub
