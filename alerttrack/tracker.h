// The alert tracker: a subscriber handler that stores every alert
// notification it receives in the next slot of the alerts ring (ring.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/consul/client.h"
#include "common/core/channel.h"
#include "common/core/duration.h"
#include "common/core/result.h"
#include "common/event/event.h"
#include "eventsub/handler.h"

namespace alerttrack {

// The tracker's stop flag: set once by its interrupt watcher, read by the
// main loop; every wait of the loop ends when it is set.
class StopFlag {
 public:
  StopFlag() : quit_(0) {}
  void Set();
  bool IsSet() const { return set_.load(); }
  // Sleeps for `d` or until set; true when set.
  bool Sleep(core::Duration d) const;
  // A channel closed once the flag is set.
  const core::Chan<int>& Quit() const { return quit_; }

 private:
  std::atomic<bool> set_{false};
  core::Chan<int> quit_;
};

// Stores alerts in the ring of the given size. Start connects to Consul and
// writes the size; Event stores one alert; Shutdown does nothing.
//
// One update reads the count key (and, for a ring without a head in its
// flags, the head key), works out the next state (NextRingState), writes the
// count with check-and-set on the index it read, carrying the new head in its
// flags, and only then writes the head copy and the alert's slot. A lost
// check-and-set (another tracker updated the ring first) starts the update
// again, so concurrent trackers never share a slot. A stored count or head
// that is not a number, or negative, is repaired to 0 with a warning
// ("ringRepaired"). Consul errors are retried a few times before they are
// returned; a stop cuts the retries short.
class lastNHandler final : public eventsub::EventHandler {
 public:
  // `stop` may be null; it must outlive the handler.
  explicit lastNHandler(std::int64_t max, const StopFlag* stop = nullptr);

  core::Result<void> Event(std::string_view bytes) override;
  core::Result<void> Shutdown() override { return core::Ok(); }
  core::Result<void> Start() override;

  // The ring update for one notification payload (Start must have run).
  core::Result<void> writeAlert(const event::ZOLEventPayload& payload);
  // The notification payload of an event's JSON text. Errors: the parser's,
  // the invalidPayloadType text (with the payload type) and the
  // invalidPayload text (with the event's text).
  static core::Result<event::PayloadPtr> getNotification(std::string_view bytes);

  std::int64_t max() const { return max_; }
  const std::string& kvPath() const { return kvPath_; }

 private:
  struct Stored {
    std::optional<consul::KVPair> count;  // the count key as read
    std::int64_t countValue = 0;
    std::int64_t headValue = 0;
  };
  core::Result<Stored> readState();
  core::Result<void> writeHead(std::int64_t head);
  // f() again after a Consul error, a few times, unless stopped.
  template <typename T>
  core::Result<T> retried(const std::function<core::Result<T>()>& f);
  void logPut(std::string_view key, std::string_view value);

  std::optional<consul::APIClient> client_;
  std::string kvPath_;
  std::int64_t max_;
  const StopFlag* stop_;
};

}  // namespace alerttrack
