#include "alerttrack/tracker.h"

#include <chrono>
#include <limits>
#include <random>
#include <thread>

#include "alerttrack/ring.h"
#include "common/consul/consul.h"
#include "common/core/text.h"
#include "common/event/notification/notification.h"
#include "common/event/parse/parse.h"
#include "common/logging/logging.h"
#include "common/translate/translate.h"

namespace alerttrack {

namespace {

// Consul errors are tried again this often, this far apart.
constexpr int kTries = 3;
constexpr std::chrono::milliseconds kRetryPause{200};
// Updates that lose the count's check-and-set start again at most this often.
constexpr int kMaxUpdates = 100;
// Rounds of making the head copy agree with the count key's head.
constexpr int kHeadRounds = 5;

// The head recorded in the count key's flags, if any.
std::optional<std::int64_t> flagsHead(const consul::KVPair& count) {
  if (count.Flags == 0 || count.Flags - 1 > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(count.Flags - 1);
}

// A stored count or head: absent is 0; a value that is no number, or is
// negative, is repaired to 0 with a warning.
std::int64_t storedNumber(const std::optional<consul::KVPair>& kv, const std::string& key) {
  if (!kv) return 0;
  auto v = ParseRingNumber(kv->Value);
  if (!v) {
    logging::Default().Warn("ringRepaired", key, kv->Value, v.error().text(), 0);
    return 0;
  }
  if (*v < 0) {
    logging::Default().Warn("ringRepaired", key, kv->Value, "negative", 0);
    return 0;
  }
  return *v;
}

// A short random pause, so two trackers that collided do not collide again.
void jitter() {
  thread_local std::minstd_rand rng(std::random_device{}());
  std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 45));
}

}  // namespace

void StopFlag::Set() {
  if (!set_.exchange(true)) quit_.Close();
}

bool StopFlag::Sleep(core::Duration d) const {
  int v = 0;
  return quit_.RecvFor(d, v) == core::ChanStatus::kClosed;
}

lastNHandler::lastNHandler(std::int64_t max, const StopFlag* stop) : max_(max), stop_(stop) {}

template <typename T>
core::Result<T> lastNHandler::retried(const std::function<core::Result<T>()>& f) {
  for (int i = 1;; ++i) {
    auto r = f();
    if (r || i >= kTries) return r;
    if (stop_ != nullptr ? stop_->Sleep(kRetryPause) : (std::this_thread::sleep_for(kRetryPause), false)) return r;
  }
}

void lastNHandler::logPut(std::string_view key, std::string_view value) {
  logging::Default().Debugf("PUT: %s = %s", key, value);
}

core::Result<void> lastNHandler::Start() {
  auto c = consul::Client();
  if (!c) return core::Error::New(translate::T2("consulConnectFailed", c.error().text()));
  client_ = *c;
  logging::Default().Info("lastNStart", max_);
  kvPath_ = std::string(kRingPrefix);
  const std::string size = core::Sprintf("%d", max_);
  auto put = client_->KVPut(MaxKey(), size);
  if (!put) return core::Error::New(translate::T2("consulWriteFailed", MaxKey(), put.error().text()));
  logPut(MaxKey(), size);
  logging::Default().Info("consulKVPConnect");
  return core::Ok();
}

core::Result<void> lastNHandler::Event(std::string_view bytes) {
  auto n = getNotification(bytes);
  if (!n) {
    logging::Default().Warn("notificationReadFailure", n.error().text());
    return n.error();
  }
  auto w = writeAlert(**n);
  if (!w) {
    logging::Default().Warn("notificationWriteFailed", w.error().text());
    return w;
  }
  return core::Ok();
}

core::Result<event::PayloadPtr> lastNHandler::getNotification(std::string_view bytes) {
  auto e = event::parse::Event(bytes);
  if (!e) return e.error();
  const std::string type = e->Payload ? e->Payload->PayloadType() : e->PayloadType;
  if (type != "notification") return core::Error::New(translate::T2("invalidPayloadType", type));
  if (dynamic_cast<const event::notification::Payload*>(e->Payload.get()) == nullptr) {
    return core::Error::New(translate::T2("invalidPayload", std::string(bytes)));
  }
  return e->Payload;
}

core::Result<lastNHandler::Stored> lastNHandler::readState() {
  Stored s;
  auto count = retried<std::optional<consul::KVPair>>([&] { return client_->KVGet(CountKey()); });
  if (!count) return count.error();
  s.count = *count;
  s.countValue = storedNumber(s.count, CountKey());
  if (s.count) {
    if (auto h = flagsHead(*s.count)) {
      s.headValue = *h;
      return s;
    }
  }
  auto head = retried<std::optional<consul::KVPair>>([&] { return client_->KVGet(HeadKey()); });
  if (!head) return head.error();
  s.headValue = storedNumber(*head, HeadKey());
  return s;
}

core::Result<void> lastNHandler::writeAlert(const event::ZOLEventPayload& payload) {
  if (!client_) return core::Error::New("the alerts ring is not connected");
  auto json = payload.MarshalJSON(true);
  if (!json) return json.error();
  for (int update = 1; update <= kMaxUpdates; ++update) {
    auto stored = readState();
    if (!stored) return stored.error();
    const RingStep next = NextRingState(max_, stored->countValue, stored->headValue);

    // The count's check-and-set decides which tracker takes the slot.
    consul::KVWriteOptions cas;
    cas.CAS = stored->count ? stored->count->ModifyIndex : 0;
    cas.Flags = static_cast<std::uint64_t>(next.head) + 1;
    const std::string count = core::Sprintf("%d", next.count);
    auto won = retried<bool>([&] { return client_->KVPut(CountKey(), count, cas); });
    if (!won) return won.error();
    if (!*won) {
      logging::Default().Debug("ringCasRetry", update);
      jitter();
      continue;
    }
    logPut(CountKey(), count);

    // The alert is committed: its slot is written even when the head copy
    // fails (the next update repairs the copy).
    auto head = writeHead(next.head);
    const std::string slot = SlotKey(next.slot);
    auto put = retried<bool>([&] { return client_->KVPut(slot, *json); });
    if (!put) return put.error();
    logPut(slot, *json);
    return head;
  }
  return core::Error::New(core::Sprintf("the alerts ring changed under %d updates in a row", kMaxUpdates));
}

core::Result<void> lastNHandler::writeHead(std::int64_t head) {
  std::string value = SlotName(head);
  auto put = retried<bool>([&] { return client_->KVPut(HeadKey(), value); });
  if (!put) return put.error();
  logPut(HeadKey(), value);
  // A tracker that updated the ring after this one may have written its
  // head before this write landed: the count key holds the truth.
  for (int round = 0; round < kHeadRounds; ++round) {
    auto copy = client_->KVGet(HeadKey());
    auto count = client_->KVGet(CountKey());
    if (!copy || !count) return copy ? count.error() : copy.error();
    if (!*count) return core::Ok();
    auto truth = flagsHead(**count);
    if (!truth) return core::Ok();
    value = SlotName(*truth);
    if (*copy && (*copy)->Value == value) return core::Ok();
    consul::KVWriteOptions cas;
    cas.CAS = *copy ? (*copy)->ModifyIndex : 0;
    auto fixed = client_->KVPut(HeadKey(), value, cas);
    if (!fixed) return fixed.error();
    if (*fixed) logPut(HeadKey(), value);
  }
  return core::Ok();
}

}  // namespace alerttrack
