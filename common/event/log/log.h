// The log payload: the record of one log message.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/event/payload.h"

namespace event::log {

// trace 0, debug 1, info 2, warn 3, error 4, fatal 5, none 6.
enum class Level : std::int64_t { trace = 0, debug = 1, info = 2, warn = 3, error = 4, fatal = 5, none = 6 };

// The level's name; a value outside 0..6 gives "none".
std::string ToString(Level l);
// Case-insensitive; no match gives none and "invalid log level: [[%s]]".
std::pair<Level, core::Error> ParseLevel(std::string_view text);

// The named parameters of a message.
using Parameters = std::map<std::string, std::string>;
// "[k1:v1 k2:v2]"; "[]" when empty.
std::string ParametersString(const Parameters& p);

class Payload final : public ScannedRecordPayload<Payload> {
 public:
  std::int64_t Version = 0;
  std::string TimeStamp;
  log::Level Level = log::Level::trace;
  std::string Source;
  std::string MessageKey;           // left out when empty
  Parameters MessageParameters;     // left out when empty
  std::string Message;
  event::Properties Properties;     // left out when empty

  std::string MediaType() const override { return std::string(kMediaTypeLog); }
  std::string PayloadType() const override { return "log"; }
  std::int64_t PayloadVersion() const override { return 1; }
  // Base name of Source, ".", level name.
  std::string RoutingKey() const override;
  core::Result<void> Validate() const override;
  // Refuses a level outside the known ones.
  core::Result<void> WriteJSON(core::JsonWriter& w) const override;
  // The compact text WriteJSON gives, appended straight to `out` without a
  // writer in between: the logger's "json" format takes this for every
  // record. False, with nothing appended, where WriteJSON refuses.
  bool AppendJSON(std::string& out) const;
};

}  // namespace event::log

namespace event {
extern template class RecordPayload<log::Payload>;
extern template class ScannedRecordPayload<log::Payload>;
}  // namespace event

namespace event::log {

// Version 1, now, level none, default payload properties.
std::shared_ptr<Payload> NewPayload();

}  // namespace event::log
