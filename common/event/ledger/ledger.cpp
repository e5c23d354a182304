/*
 * Ties the fields of the ledger records to their JSON names and checks a filled payload. Each
 * record type has a table of members, and the payload's table refers to those of the customer and
 * the item, so nested values are handled by the same means. RecordTraits hands the payload's table
 * to the record templates, which are instantiated here once for the whole program. Validate works
 * on the fields alone and is independent of those tables.
 */
#include "common/event/ledger/ledger.h"

#include "common/event/decode.h"
#include "common/event/record.h"

namespace event::ledger {
namespace {

// A function-local static is built on first use, which is thread-safe and avoids depending on the
// initialisation order of other files. The reference stays valid until the program ends.
const Members<Customer>& customerMembers() {
  static const Members<Customer> m = {Text<Customer>("siteId", "SiteID", &Customer::SiteID)};
  return m;
}

const Members<Item>& itemMembers() {
  static const Members<Item> m = {
      Text<Item>("user", "User", &Item::User),
      Text<Item>("name", "Name", &Item::Name),
      Text<Item>("resourceId", "ResourceID", &Item::ResourceID),
      Text<Item>("resourceType", "ResourceType", &Item::ResourceType),
      Text<Item>("source", "Source", &Item::Source),
      Text<Item>("unit", "Unit", &Item::Unit),
      Text<Item>("event", "Event", &Item::Event),
      Text<Item>("type", "Type", &Item::Type),
      Int<Item>("quantity", "Quantity", &Item::Quantity),
  };
  return m;
}

// The order of entries is the order of members in the written JSON and in String(), so moving one
// changes the output.
const Members<Payload>& payloadMembers() {
  static const Members<Payload> m = {
      Int<Payload>("version", "Version", &Payload::Version),
      Text<Payload>("startTime", "StartTime", &Payload::StartTime),
      Text<Payload>("endTime", "EndTime", &Payload::EndTime),
      Nested<Payload>("customer", "Customer", &Payload::Customer, customerMembers(), "ledger.Customer"),
      Props<Payload>("Properties", &Payload::Properties),
      List<Payload>("items", "Items", &Payload::Items, itemMembers(), "ledger.Item"),
  };
  return m;
}

}  // namespace

}  // namespace event::ledger

namespace event {

// Must stand before the explicit instantiations below, which need this specialisation.
template <>
struct RecordTraits<ledger::Payload> {
  static const Members<ledger::Payload>& members() { return ledger::payloadMembers(); }
  static constexpr std::string_view kReadName = "ledger.Payload";
  static constexpr std::string_view kUnmarshalName = "ledger.Payload";
};

template class RecordPayload<ledger::Payload>;
template class ScannedRecordPayload<ledger::Payload>;

}  // namespace event

namespace event::ledger {

// Stops at the first failure: a record with version 2 and a bad start time reports only the
// version. An empty site id is accepted.
core::Result<void> Payload::Validate() const {
  if (Version != 1) return MessageError("common.unsupportedVersion", {std::to_string(Version)});
  if (!IsEventTimeStamp(StartTime)) return InvalidTimestampError(StartTime);
  if (!IsEventTimeStamp(EndTime)) return InvalidTimestampError(EndTime);
  return ValidateProperties(Properties);
}

}  // namespace event::ledger
