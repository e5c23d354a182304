// Notification payloads: plain notices, notices addressed to users and
// groups, mail notices, and the outcome of a threshold check on a metric.
// The three specific records extend BasePayload; their JSON objects hold the
// base members first, at the same level, then their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/event/event.h"
#include "common/event/metric/metric.h"

namespace event::notification {

// info 0, warn 1, alert 2.
enum class Level : std::int64_t { info = 0, warn = 1, alert = 2 };
// pass 0, warn 1, fail 2.
enum class Status : std::int64_t { pass = 0, warn = 1, fail = 2 };

// Names; a value outside 0..2 gives "info" / "pass".
std::string ToString(Level l);
std::string ToString(Status s);
// Case-insensitive. No match: info with "invalid notification level: [%s]".
std::pair<Level, core::Error> ParseLevel(std::string_view text);
// Case-insensitive. No match: pass with "Invalid check status: [%s]".
std::pair<Status, core::Error> ParseStatus(std::string_view text);

// The threshold's comparison; the library fixes no values.
using Operator = std::string;

struct MetricThreshold {
  std::string MetricName;          // "metricName"
  std::string MetricBaseType;      // "metricBaseType"
  metric::Type MetricType;         // "metricType"
  metric::Unit MetricUnit;         // "metricUnit"
  Operator TestOperator;           // "testOperator"
  JSONValue WarningValue;          // "warningValue", left out when null
  JSONValue CriticalValue;         // "criticalValue", left out when null
  event::Properties Properties;    // left out when empty
};

struct MetricResult {
  std::string ResourceType;        // "resourceType"
  std::string ResourceID;          // "resourceId"
  notification::Status Status = notification::Status::pass;  // "status"
  JSONValue MetricValue;           // "metricValue", always written
  event::Properties Properties;    // left out when empty
};

class BasePayload;

// What the notification formatters read of any notification record.
class Payload {
 public:
  virtual ~Payload() = default;
  // A copy of the record's base members.
  virtual BasePayload AsBase() const = 0;
};

class BasePayload : public RecordPayload<BasePayload>, public Payload {
 public:
  std::int64_t Version = 0;
  std::string TimeStamp;
  notification::Level Level = notification::Level::info;
  std::string Category;
  std::string Type;     // "base", "directed", "directedMail", "threshold", ...
  std::string Source;
  std::string Message;
  event::Properties Properties;   // left out when empty

  BasePayload AsBase() const override { return BasePayload(*this); }

  std::string MediaType() const override { return std::string(kMediaTypeNotification); }
  std::string PayloadType() const override { return "notification"; }
  std::int64_t PayloadVersion() const override { return Version; }
  // Category.Type.Source (dots as "_").level
  std::string RoutingKey() const override;
  core::Result<void> Validate() const override;
 protected:
  // The base members, for the records that extend this one.
  core::Result<void> WriteBaseMembers(core::JsonWriter& w) const;
  std::string BaseMembersText() const;
};

class DirectedPayload final : public RecordPayload<DirectedPayload, BasePayload> {
 public:
  std::vector<std::string> UserIDs;   // "userIds", left out when empty
  std::vector<std::string> GroupIDs;  // "groupIds", left out when empty

  std::string MediaType() const override { return std::string(kMediaTypeDirected); }
  core::Result<void> Validate() const override;
};

class DirectedMailPayload final : public RecordPayload<DirectedMailPayload, BasePayload> {
 public:
  std::string DeliveryType;              // "deliveryType", always written
  std::vector<std::string> ToUserIDs;    // each list left out when empty
  std::vector<std::string> ToGroupIDs;
  std::vector<std::string> CcUserIDs;
  std::vector<std::string> CcGroupIDs;
  std::vector<std::string> BccUserIDs;
  std::vector<std::string> BccGroupIDs;

  std::string MediaType() const override { return std::string(kMediaTypeDirectedMail); }
  core::Result<void> Validate() const override;
};

class ThresholdPayload final : public RecordPayload<ThresholdPayload, BasePayload> {
 public:
  MetricThreshold Threshold;                          // "threshold"
  notification::Status Status = notification::Status::pass;  // "status"
  std::optional<std::vector<MetricResult>> Results;   // "results", null when absent

  void AddResult(MetricResult r);

  std::string MediaType() const override { return std::string(kMediaTypeThreshold); }
  core::Result<void> Validate() const override;
};

}  // namespace event::notification

namespace event {
extern template class RecordPayload<notification::BasePayload>;
extern template class RecordPayload<notification::DirectedPayload, notification::BasePayload>;
extern template class RecordPayload<notification::DirectedMailPayload, notification::BasePayload>;
extern template class RecordPayload<notification::ThresholdPayload, notification::BasePayload>;
}  // namespace event

namespace event::notification {

// Version 1, now, info, category "system", type "base", source ServiceID,
// default payload properties.
std::shared_ptr<BasePayload> NewBase();

}  // namespace event::notification
