/*
 * Answers two lookups by exact, case-sensitive name: exchange to payload type, passed on to the
 * event library, and payload type to media type, from the table here.
 */
#include "eventpub/eventtypes.h"

#include <utility>

#include "common/event/event.h"
#include "common/event/exchanges.h"

namespace eventpub {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// A type without a row, such as job, makes each value fail in the command form, unless the values
// are whole envelopes.
constexpr Row kMediaTypes[] = {
    {"metric", event::kMediaTypeMetric},
    {"ledger", event::kMediaTypeLedger},
    {"notification", event::kMediaTypeNotification},
    {"notification.base", event::kMediaTypeNotification},
    {"notification.threshold", event::kMediaTypeThreshold},
    {"notification.directed", event::kMediaTypeDirected},
    {"notification.directedMail", event::kMediaTypeDirectedMail},
    {"log", event::kMediaTypeLog},
};

// Scans in order, so the first of two equal keys would win.
template <std::size_t N>
std::optional<std::string_view> find(const Row (&rows)[N], std::string_view key) {
  for (const auto& [k, v] : rows) {
    if (k == key) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> ExchangePayloadType(std::string_view exchange) {
  return event::PublisherExchangePayloadType(exchange);
}

std::optional<std::string_view> PayloadMediaType(std::string_view payloadType) { return find(kMediaTypes, payloadType); }

}  // namespace eventpub
