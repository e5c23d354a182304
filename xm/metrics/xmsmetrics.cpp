/*
 * Builds metric payloads step by step and turns them into JSON. A sampling takes the builder's
 * lock, clears the old measurements, opens a new one, names its resource, adds metrics and calls
 * emitMetrics. The add methods work on the last measurement, so newMeasurement has to come first,
 * and they leave locking to the caller. The header fields stay from one sampling to the next,
 * apart from the time stamp, which addMetric renews.
 */
#include "xm/metrics/xmsmetrics.h"

#include <unistd.h>

#include <cmath>
#include <exception>

#include "common/core/env.h"
#include "common/core/json.h"
#include "common/core/timefmt.h"
#include "common/event/payload.h"
#include "common/service/deployment.h"
#include "common/sysutil/hostname.h"
#include "xm/os/xmstack.h"
#include "xm/log/xmlogr.h"
#include "xm/options/xmoptions.h"
#include "xm/options/xmversion.h"
#include "xm/os/xmutil.h"

namespace xm {

namespace {

void writeProperties(core::JsonWriter& w, const std::map<std::string, std::string>& p) {
  // An empty map leaves the key out altogether, whereas the measurements and metrics arrays are
  // written even when empty.
  if (!p.empty()) w.Member("properties", p);
}

void writePayload(core::JsonWriter& w, const TXmMetrics& b) {
  w.BeginObject();
  w.Member("version", b.Version);
  w.Member("timeStamp", b.TimeStamp);
  w.Member("deploymentId", b.DeploymentId);
  w.Member("collectorName", b.CollectorName);
  w.Member("collectorVersion", b.CollectorVersion);
  writeProperties(w, b.Properties);
  w.Key("measurements").BeginArray();
  for (const auto& m : b.Measurements) {
    w.BeginObject();
    w.Member("resourceType", m.ResourceType);
    w.Member("resourceId", m.ResourceIdentifier);
    writeProperties(w, m.Properties);
    w.Key("metrics").BeginArray();
    for (const auto& x : m.Metrics) {
      w.BeginObject();
      w.Member("name", x.Name);
      w.Member("type", x.MType);
      w.Member("unit", x.Unit);
      w.Member("detailLevel", x.DetailLevel);
      w.Member("value", x.Value);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
}

}  // namespace

// Written by hand because a mutex cannot be copied: the copy gets a fresh, unlocked one. The
// source is not locked here, so nothing may change it meanwhile. A new data member has to be added
// both here and in the assignment.
TXmMetrics::TXmMetrics(const TXmMetrics& o)
    : Version(o.Version),
      TimeStamp(o.TimeStamp),
      DeploymentId(o.DeploymentId),
      CollectorName(o.CollectorName),
      CollectorVersion(o.CollectorVersion),
      Properties(o.Properties),
      Measurements(o.Measurements) {}

// Copies the data and leaves both mutexes alone, so a caller sharing either object must hold its
// lock.
TXmMetrics& TXmMetrics::operator=(const TXmMetrics& o) {
  if (this == &o) return *this;
  Version = o.Version;
  TimeStamp = o.TimeStamp;
  DeploymentId = o.DeploymentId;
  CollectorName = o.CollectorName;
  CollectorVersion = o.CollectorVersion;
  Properties = o.Properties;
  Measurements = o.Measurements;
  return *this;
}

std::string metricsTimeStamp() { return core::FormatEventTime(agentClock().Now().Local()); }

TXmMetrics newIntervalMetrics() {
  TXmMetrics b;
  b.Version = 1;
  b.TimeStamp = metricsTimeStamp();
  if (auto d = service::DeploymentInfo()) b.DeploymentId = d->DeployID;
  b.CollectorName = u.name;
  b.CollectorVersion = std::string(kProgramVersion);
  // Assigns the whole map, so it has to come before user and publisher are set; those two then
  // replace defaults of the same name.
  b.Properties = event::DefaultPayloadProperties();
  const std::string user = core::UserName(::geteuid());
  b.Properties["user"] = user;
  b.Properties["publisher"] = "zol-event-pub";
  lgd("initIntervalMetrics", "user", user, "deployId", b.DeploymentId, "name", b.CollectorName);
  return b;
}

void TXmMetrics::clearMeasurements() {
  lgd("clearMeasurements");
  Measurements.clear();
}

void TXmMetrics::newMeasurement() {
  lgd("newMeasurement");
  Measurements.emplace_back();
}

void TXmMetrics::addResourceType(std::string_view resourceType) {
  lgd("addResourceType");
  // back() needs at least one measurement; on an empty vector the behaviour is undefined.
  TMeasurement& m = Measurements.back();
  m.ResourceType = std::string(resourceType);
  // Replaces the whole id, so a call after addResource would lose the values already appended.
  m.ResourceIdentifier = sysutil::Hostname();
}

void TXmMetrics::addResource(std::string_view key, std::string_view value) {
  lgd("addMeasurement");
  TMeasurement& m = Measurements.back();
  // With host h1, a value 7 and then a value A give h1:7:A. A key given twice overwrites its
  // property, yet both values stay in the id.
  m.ResourceIdentifier.append(":").append(value);
  m.Properties[std::string(key)] = std::string(value);
}

void TXmMetrics::addMetric(std::int64_t level, std::string_view name, double value, std::string_view type,
                           std::string_view unit) {
  // With u.level at 1, a metric of level 2 stops here and changes neither the list nor the time
  // stamp.
  if (level > u.level) return;
  lgd("addInternalMetric", "name", std::string(name), "type", std::string(type), "value", value, "unit",
      std::string(unit));
  TimeStamp = metricsTimeStamp();
  Measurements.back().Metrics.push_back(
      TMetric{std::string(name), std::string(type), std::string(unit), level, value});
}

void TXmMetrics::addMetrics(std::span<const MetricRow> rows) {
  for (const MetricRow& r : rows) addMetric(r.level, r.name, r.value, r.type, r.unit);
}

// An encoding error is returned, but an exception is logged with a stack trace and still ends in
// Ok. The buffer is assigned as the last step of the try block, so after Ok it can still hold its
// former content.
core::Result<void> TXmMetrics::emitMetrics(std::string* buffer) const {
  try {
    core::JsonWriter w(u.pretty, 3);
    writePayload(w, *this);
    auto text = w.Finish();
    if (!text) {
      lge("jsonMarshalFailed", "error", text.error().text());
      return text.error();
    }
    *buffer = std::move(*text);
  } catch (const std::exception& e) {
    // The sampling goes on without a payload; the trace tells where.
    lge("jsonMarshalFailure", "mgrInterval", CollectorName, "error", std::string(e.what()));
    writeStackTrace();
  }
  return core::Ok();
}

TXmMetrics& agentStatusMetrics() {
  // The static is built once, on the first call, even when threads race for it, so the name and
  // deployment id are fixed from then on.
  static TXmMetrics b = newIntervalMetrics();
  return b;
}

TXmMetrics& taskStatusMetrics() {
  // A separate builder has its own mutex, so holding the lock of one does not block a sampling of
  // the other kind.
  static TXmMetrics b = newIntervalMetrics();
  return b;
}

}  // namespace xm
