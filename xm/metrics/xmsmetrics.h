// The agent's own metric payloads: a builder that collects measurements of
// the agent and its tasks and writes them as one metric payload in JSON,
// which an internal task then hands to its publisher.
//
//   TXmMetrics& b = ...;            // lives as long as the agent
//   auto lk = b.lock();             // one sampling of a kind at a time
//   b.clearMeasurements();
//   b.newMeasurement();
//   b.addResourceType("agentStatus");
//   b.addResource("agentName", u.name);
//   b.addMetric(1, "tasksStopped", 3, "counter", "count");
//   b.emitMetrics(&buffer);
//
// Metrics whose detail level is above -level are left out; -pretty indents
// the JSON by three blanks per level. Time stamps are local time with six
// fraction digits and a numeric offset, as every event time stamp.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/result.h"

namespace xm {

struct TMetric {
  std::string Name;
  std::string MType;  // "counter" or "gauge"
  std::string Unit;   // "count", "B", "s" or "percent"
  std::int64_t DetailLevel = 0;
  double Value = 0;
};

struct TMeasurement {
  std::string ResourceType;
  std::string ResourceIdentifier;  // the host name, then ":<value>" per resource
  std::map<std::string, std::string> Properties;
  std::vector<TMetric> Metrics;
};

// One metric of a sampler's table.
struct MetricRow {
  std::int64_t level;
  std::string_view name;
  double value;
  std::string_view type;
  std::string_view unit;
};

class TXmMetrics {
 public:
  std::int64_t Version = 1;
  std::string TimeStamp;
  std::string DeploymentId;
  std::string CollectorName;
  std::string CollectorVersion;
  std::map<std::string, std::string> Properties;
  std::vector<TMeasurement> Measurements;

  TXmMetrics() = default;
  TXmMetrics(const TXmMetrics& o);
  TXmMetrics& operator=(const TXmMetrics& o);

  // Held by a sampling from its first change to its encoding.
  std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mu_); }

  void clearMeasurements();
  // Appends an empty measurement, which becomes the current one.
  void newMeasurement();
  // The current measurement's resource type; its id becomes the host name.
  void addResourceType(std::string_view resourceType);
  // Appends ":<value>" to the current measurement's id and sets the property.
  void addResource(std::string_view key, std::string_view value);
  // Appends a metric to the current measurement unless `level` is above
  // -level; the payload's time stamp becomes now.
  void addMetric(std::int64_t level, std::string_view name, double value, std::string_view type,
                 std::string_view unit);
  // addMetric for each row, in order.
  void addMetrics(std::span<const MetricRow> rows);
  // Replaces the buffer's content with the payload's JSON. A value that
  // cannot be encoded (not a finite number) logs jsonMarshalFailed, leaves
  // the buffer as it was and returns the error.
  core::Result<void> emitMetrics(std::string* buffer) const;

 private:
  mutable std::mutex mu_;
};

// A builder as the agent makes it at start: version 1, now, the deployment
// id (empty when there is none), -name, the agent's version, the default
// payload properties with "user" and "publisher", no measurement.
TXmMetrics newIntervalMetrics();

// The time stamp of the payloads: now, local, in the event layout.
std::string metricsTimeStamp();

// The process's two builders, made on first use (after the options were
// read): agentStatus and taskStatus.
TXmMetrics& agentStatusMetrics();
TXmMetrics& taskStatusMetrics();

}  // namespace xm
