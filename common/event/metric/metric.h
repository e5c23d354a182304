// The metric payload: a collector's measurements of resources.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event/event.h"

namespace core {
class JsonForm;
}

namespace event::metric {

using Unit = std::string;
using Type = std::string;
using DetailLevel = std::int64_t;

struct Metric {
  std::string Name;                // "name"
  metric::Unit Unit;               // "unit"
  metric::Type Type;               // "type"
  metric::DetailLevel DetailLevel = 0;  // "detailLevel"
  event::Properties Properties;    // "properties", left out when empty
  JSONValue Value;                 // "value", any JSON value, always written
};

struct Measurement {
  std::string ResourceType;        // "resourceType"
  std::string ResourceID;          // "resourceId"
  event::Properties Properties;    // "properties", left out when empty
  // "metrics", always written: null when absent, [] when empty.
  std::optional<std::vector<Metric>> Metrics;

  // Appends a metric with an empty property map and returns it; the
  // reference stays valid until the next change of this list.
  Metric& AddMetric(std::string name, metric::Unit unit, metric::Type type,
                    metric::DetailLevel detailLevel, JSONValue value);
};

class Payload final : public ScannedRecordPayload<Payload> {
 public:
  std::int64_t Version = 0;
  std::string CollectorName;
  std::string CollectorVersion;
  std::string TimeStamp;
  event::Properties Properties;    // left out when empty
  // "measurements", always written: null when absent, [] when empty.
  std::optional<std::vector<Measurement>> Measurements;

  // Replaces, in place, every measurement of the same resource type and id
  // (dropping its metrics), or appends when none matched. The reference
  // stays valid until the next change of the list.
  Measurement& AddMeasurement(std::string resourceType, std::string resourceID,
                              event::Properties properties = {});

  std::string MediaType() const override { return std::string(kMediaTypeMetric); }
  std::string PayloadType() const override { return "metric"; }
  std::int64_t PayloadVersion() const override { return 1; }
  // The collector name with each blank replaced by "-".
  std::string RoutingKey() const override;
  core::Result<void> Validate() const override;
};

}  // namespace event::metric

namespace event {
extern template class RecordPayload<metric::Payload>;
extern template class ScannedRecordPayload<metric::Payload>;
}  // namespace event

namespace event::metric {

// A metric payload held as the text it is written as, for passing payloads
// on without decoding them. Made only from a text that is exactly what
// Payload::WriteJSON writes, compact, of the payload the decoder reads from
// it, when that payload passes Validate: so everything it tells (media
// type, routing key, its JSON in either layout) is what that payload would
// tell. Its text form decodes the text.
class WrittenPayload final : public ZOLEventPayload {
 public:
  // Nothing for a text in any other form: the decoder reads such a text,
  // and words what is wrong with it. With `length`, the text may go on
  // after the payload: the payload's length is stored there.
  static std::shared_ptr<WrittenPayload> Of(std::string_view text, std::size_t* length = nullptr);

  std::string MediaType() const override { return std::string(kMediaTypeMetric); }
  std::string PayloadType() const override { return "metric"; }
  std::int64_t PayloadVersion() const override { return 1; }
  std::string RoutingKey() const override { return routingKey_; }
  // Validated when it was made.
  core::Result<void> Validate() const override { return core::Ok(); }
  core::Result<void> WriteJSON(core::JsonWriter& w) const override;
  std::string String() const override;
  std::shared_ptr<ZOLEventPayload> Clone() const override { return std::make_shared<WrittenPayload>(*this); }

  // The payload's compact JSON.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string routingKey_;
};

// Reads a payload in the form WrittenPayload is made of at the cursor,
// which is moved past it: false when there is none. `text` is the
// cursor's; the routing key is only made when asked for.
bool ReadWritten(core::JsonForm& f, std::string_view text, std::string* routingKey);

// Version 1, the name, the collector version when it is a semantic version
// (else "0.0.0-error-<reason>"), now, default properties, no measurements.
std::shared_ptr<Payload> NewPayload(std::string collectorName, std::string collectorVersion);

// The semantic-version check of NewPayload: no error, or "Invalid Semantic
// Version" / "Error parsing version segment: <reason>".
core::Result<void> CheckSemver(std::string_view version);

}  // namespace event::metric
