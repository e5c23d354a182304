// The event sink of a subscriber run and how a sink renders events.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/event/format/format.h"

namespace eventsub {

// Receives the events of one run. A run calls Start once, Event for every
// event and Shutdown once, all from the run's own thread, one at a time.
class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // One event's JSON text. The run goes on whatever this returns.
  virtual core::Result<void> Event(std::string_view bytes) = 0;
  virtual core::Result<void> Shutdown() = 0;
  // An error ends the run before any event is taken.
  virtual core::Result<void> Start() = 0;
  // No event is waiting: output held back goes out now, before the run
  // waits for the next.
  virtual void Idle() {}
};

using HandlerPtr = std::shared_ptr<EventHandler>;

// How a handler renders events: a raw formatter of the event library and
// the texts written before the first event, between two events and after
// the last.
struct formatConfig {
  const event::format::RawFormatter* formatter = nullptr;  // a registry entry, alive for the process
  std::string header;
  std::string separator;
  std::string footer;
};

// The formatter named `format` (exact name: raw, json, pretty, flatjson) with
// the texts of the array forms: none, -array "[\n" ",\n" "\n]\n", -arrays
// "[[\n" ",\n" "\n]]\n" (arrays wins over array). Error: "invalid format: [%s]".
core::Result<formatConfig> getFormatConfig(std::string_view format, bool array, bool arrays);

}  // namespace eventsub
