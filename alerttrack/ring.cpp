/*
 * Works out where the next alert goes and turns the stored text back into an ordered list of
 * alerts. The writer's step and the reader's walk pass count and head through the same clamping,
 * so both settle on the same slots even when the stored numbers do not fit the size. On the read
 * side, ReadRing fetches two listings and ViewRing parses them, then follows RingSlots to collect
 * the payloads.
 */
#include "alerttrack/ring.h"

#include <charconv>

#include "common/core/text.h"

namespace alerttrack {

namespace {

// The % operator truncates toward zero, so -1 % 10 is -1; adding the size gives slot 9. The size
// must be at least 1.
std::int64_t floorMod(std::int64_t v, std::int64_t size) {
  std::int64_t m = v % size;
  return m < 0 ? m + size : m;
}

std::int64_t clampCount(std::int64_t count, std::int64_t size) {
  if (count < 0) return 0;
  return count > size ? size : count;
}

}  // namespace

std::string MaxKey() { return std::string(kRingPrefix) + "/max"; }
std::string CountKey() { return std::string(kRingPrefix) + "/count"; }
std::string HeadKey() { return std::string(kRingPrefix) + "/head"; }
std::string SlotName(std::int64_t slot) { return core::Sprintf("%02d", slot); }
std::string SlotKey(std::int64_t slot) { return std::string(kEventsPrefix) + "/" + SlotName(slot); }

core::Result<std::int64_t> ParseRingNumber(std::string_view text) {
  auto fail = [&](const char* why) {
    return core::Error::New(core::Sprintf("strconv.Atoi: parsing %s: %s", core::Quote(text), why));
  };
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid syntax");
  // This check also rejects "+-5": with the plus removed, from_chars alone would accept the
  // remaining "-5".
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("invalid syntax");
  }
  // Read with the sign so that the most negative value fits.
  std::string signedText = negative ? "-" + std::string(digits) : std::string(digits);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), v);
  if (ec == std::errc::result_out_of_range) return fail("value out of range");
  if (ec != std::errc() || p != signedText.data() + signedText.size()) return fail("invalid syntax");
  return v;
}

RingStep NextRingState(std::int64_t size, std::int64_t count, std::int64_t head) {
  count = clampCount(count, size);
  head = floorMod(head, size);
  RingStep s;
  // Only a full ring moves its head, giving up the oldest alert. Size 3, count 3, head 1 becomes
  // head 2 with the count still 3.
  s.head = count == size ? head + 1 : head;
  if (s.head == size) s.head = 0;
  s.count = count < size ? count + 1 : count;
  // (head + count - 1) modulo the size, without overflow for any size.
  const std::int64_t d = s.count - 1;
  // Continuing that example, d is 2 and size - d is 1; head 2 reaches it, so the slot is 2 - 1 =
  // 1, the one the oldest alert held.
  s.slot = s.head >= size - d ? s.head - (size - d) : s.head + d;
  return s;
}

std::vector<std::int64_t> RingSlots(std::int64_t size, std::int64_t count, std::int64_t head) {
  count = clampCount(count, size);
  std::int64_t s = floorMod(head, size);
  std::vector<std::int64_t> slots;
  slots.reserve(static_cast<std::size_t>(count));
  for (std::int64_t j = 0; j < count; ++j) {
    slots.push_back(s);
    s = s + 1 == size ? 0 : s + 1;
  }
  return slots;
}

core::Result<RingView> ViewRing(const Snapshot& ring, const Snapshot& events) {
  auto get = [](const Snapshot& m, const std::string& key) -> const std::string* {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  };
  RingView v;
  const std::string* head = get(ring, "head");
  // Returning before count is parsed means that a malformed count is no error while there is no
  // head.
  if (head == nullptr) return v;
  v.hasHead = true;
  if (head->empty()) return v;
  auto h = ParseRingNumber(*head);
  if (!h) return h.error();
  const std::string* count = get(ring, "count");
  auto c = ParseRingNumber(count != nullptr ? *count : "0");
  if (!c) return c.error();
  // Unlike head and count, an unusable size does not fail the view; an absent one leaves the
  // default without setting badSize.
  if (const std::string* stored = get(ring, "max")) {
    auto m = ParseRingNumber(*stored);
    if (m && *m >= 1 && *m <= kMaxRingSize) {
      v.size = *m;
    } else {
      v.badSize = *stored;
    }
  }
  // Both need the final size: with max 4, count 9 and head 6 become 4 and 2.
  v.count = clampCount(*c, v.size);
  v.head = floorMod(*h, v.size);
  for (std::int64_t slot : RingSlots(v.size, v.count, v.head)) {
    // A missing slot is kept with an empty payload, so alerts has exactly count entries.
    const std::string* payload = get(events, SlotName(slot));
    v.alerts.push_back({slot, payload != nullptr ? *payload : std::string()});
  }
  return v;
}

core::Result<RingView> ReadRing(const consul::APIClient& client) {
  auto ring = config::NewConsulConfig(client, kRingPrefix);
  if (!ring) return ring.error();
  auto events = config::NewConsulConfig(client, kEventsPrefix);
  if (!events) return events.error();
  return ViewRing((*ring)->Map(), (*events)->Map());
}

}  // namespace alerttrack
