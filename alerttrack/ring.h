// The alerts ring: the newest alert notifications kept in the Consul
// key/value store, written by zol-alert-track and read by zol-ops.
//
// Keys under "ops/alerts/lastN", every value decimal text:
//   /max            the ring size ("%d")
//   /count          how many alerts are stored ("%d")
//   /head           the slot of the oldest alert ("%02d")
//   /events/NN      one alert: its notification payload as JSON indented by
//                   two blanks; NN the slot, at least two digits ("%02d")
// Slots run from 0 to size - 1; the alerts, oldest first, are in slots head,
// head + 1, ..., head + count - 1, each modulo the size. Absent count and
// head keys count as 0.
//
// Beside the values, the tracker keeps the ring's head in the flags of the
// count key (head + 1; 0 means none), so that head and count change
// together in the one check-and-set write of the count key; the head key is
// its copy for readers. Readers need only the values.
//
// This file is the read side and the ring arithmetic; it links no tracker.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/config/config.h"
#include "common/consul/client.h"
#include "common/core/result.h"

namespace alerttrack {

inline constexpr std::string_view kRingPrefix = "ops/alerts/lastN";
inline constexpr std::string_view kEventsPrefix = "ops/alerts/lastN/events";
// The size when none is configured or stored, or the stored one is unusable.
inline constexpr std::int64_t kDefaultRingSize = 30;
// The largest size taken; a larger one is unusable like a bad one, so that a
// stray value cannot make a reader walk millions of slots.
inline constexpr std::int64_t kMaxRingSize = 100000;

// "ops/alerts/lastN/max", ".../count", ".../head".
std::string MaxKey();
std::string CountKey();
std::string HeadKey();
// The slot's number with at least two digits: "00", "07", "105".
std::string SlotName(std::int64_t slot);
// "ops/alerts/lastN/events/" + SlotName(slot).
std::string SlotKey(std::int64_t slot);

// A decimal integer: an optional sign and digits, nothing else, within the
// 64-bit range. Errors read like the Go tools' ("strconv.Atoi: parsing
// \"x\": invalid syntax", "... value out of range"), as operators know them.
core::Result<std::int64_t> ParseRingNumber(std::string_view text);

// One step of the ring: where the next alert goes and what head and count
// become. The stored count is clamped into 0..size and the head into the
// ring (floor modulo the size), so a lowered size or a bad stored value
// never puts an alert outside the ring. size must be at least 1.
struct RingStep {
  std::int64_t head = 0;   // the new head
  std::int64_t count = 0;  // the new count
  std::int64_t slot = 0;   // the slot the alert is written to
};
RingStep NextRingState(std::int64_t size, std::int64_t count, std::int64_t head);

// The slots that hold the stored alerts, oldest first: count slots from
// head on, wrapping after size - 1, with count clamped into 0..size and head
// into the ring as above.
std::vector<std::int64_t> RingSlots(std::int64_t size, std::int64_t count, std::int64_t head);

// The ring as a reader sees it.
struct RingView {
  bool hasHead = false;           // the head key exists (without it: no alerts)
  std::int64_t size = kDefaultRingSize;
  std::optional<std::string> badSize;  // the stored size text when unusable (no number, below 1,
                                       // above kMaxRingSize): the default is used
  std::int64_t count = 0;         // clamped into 0..size
  std::int64_t head = 0;          // into the ring
  struct Slot {
    std::int64_t slot = 0;
    std::string payload;          // the stored JSON; "" when the key is missing or empty
  };
  std::vector<Slot> alerts;       // oldest first; the newest is the last
};

// The view from two snapshots: the keys under kRingPrefix and those under
// kEventsPrefix, each relative to its prefix. A head or count that is not a
// decimal integer is the error ParseRingNumber gives; a head present but
// empty is an empty ring.
using Snapshot = std::map<std::string, std::string>;
core::Result<RingView> ViewRing(const Snapshot& ring, const Snapshot& events);

// ViewRing over two listings of the store through the client; their errors
// are returned.
core::Result<RingView> ReadRing(const consul::APIClient& client);

}  // namespace alerttrack
