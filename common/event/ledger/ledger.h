// The ledger payload: a usage record of a customer site over a period.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event/event.h"

namespace event::ledger {

struct Customer {
  std::string SiteID;  // "siteId"
};

struct Item {
  std::string User;          // "user"
  std::string Name;          // "name"
  std::string ResourceID;    // "resourceId"
  std::string ResourceType;  // "resourceType"
  std::string Source;        // "source"
  std::string Unit;          // "unit"
  std::string Event;         // "event"
  std::string Type;          // "type"
  std::int64_t Quantity = 0; // "quantity"
};

// No constructor: callers fill the record.
class Payload final : public ScannedRecordPayload<Payload> {
 public:
  std::int64_t Version = 0;
  std::string StartTime;
  std::string EndTime;
  ledger::Customer Customer;
  event::Properties Properties;   // left out when empty
  // "items", always written: null when absent.
  std::optional<std::vector<Item>> Items;

  std::string MediaType() const override { return std::string(kMediaTypeLedger); }
  std::string PayloadType() const override { return "ledger"; }
  std::int64_t PayloadVersion() const override { return 1; }
  // The customer's site id.
  std::string RoutingKey() const override { return Customer.SiteID; }
  core::Result<void> Validate() const override;
};

}  // namespace event::ledger

namespace event {
extern template class RecordPayload<ledger::Payload>;
extern template class ScannedRecordPayload<ledger::Payload>;
}  // namespace event

namespace event::ledger {

}  // namespace event::ledger
