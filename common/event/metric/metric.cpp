#include "common/event/metric/metric.h"

#include <charconv>
#include <climits>
#include <regex>

#include "common/event/decode.h"
#include "common/event/record.h"

namespace event::metric {
namespace {

const Members<Metric>& metricMembers() {
  static const Members<Metric> m = {
      Text<Metric>("name", "Name", &Metric::Name),
      Text<Metric>("unit", "Unit", &Metric::Unit),
      Text<Metric>("type", "Type", &Metric::Type),
      Int<Metric>("detailLevel", "DetailLevel", &Metric::DetailLevel),
      Props<Metric>("Properties", &Metric::Properties),
      Any<Metric>("value", "Value", &Metric::Value),
  };
  return m;
}

const Members<Measurement>& measurementMembers() {
  static const Members<Measurement> m = {
      Text<Measurement>("resourceType", "ResourceType", &Measurement::ResourceType),
      Text<Measurement>("resourceId", "ResourceID", &Measurement::ResourceID),
      Props<Measurement>("Properties", &Measurement::Properties),
      List<Measurement>("metrics", "Metrics", &Measurement::Metrics, metricMembers(), "metric.Metric"),
  };
  return m;
}

const Members<Payload>& payloadMembers() {
  static const Members<Payload> m = {
      Int<Payload>("version", "Version", &Payload::Version),
      Text<Payload>("collectorName", "CollectorName", &Payload::CollectorName),
      Text<Payload>("collectorVersion", "CollectorVersion", &Payload::CollectorVersion),
      Text<Payload>("timeStamp", "TimeStamp", &Payload::TimeStamp),
      Props<Payload>("Properties", &Payload::Properties),
      List<Payload>("measurements", "Measurements", &Payload::Measurements, measurementMembers(),
                    "metric.Measurement"),
  };
  return m;
}

}  // namespace

}  // namespace event::metric

namespace event {

template <>
struct RecordTraits<metric::Payload> {
  static const Members<metric::Payload>& members() { return metric::payloadMembers(); }
  static constexpr std::string_view kReadName = "metric.Payload";
  static constexpr std::string_view kUnmarshalName = "metric.Payload";
};

template class RecordPayload<metric::Payload>;
template class ScannedRecordPayload<metric::Payload>;

}  // namespace event

namespace event::metric {

Metric& Measurement::AddMetric(std::string name, metric::Unit unit, metric::Type type,
                               metric::DetailLevel detailLevel, JSONValue value) {
  if (!Metrics) Metrics.emplace();
  Metrics->push_back(Metric{std::move(name), std::move(unit), std::move(type), detailLevel, {}, std::move(value)});
  return Metrics->back();
}

Measurement& Payload::AddMeasurement(std::string resourceType, std::string resourceID,
                                     event::Properties properties) {
  Measurement m{std::move(resourceType), std::move(resourceID), std::move(properties),
                std::vector<Metric>{}};
  if (!Measurements) Measurements.emplace();
  Measurement* last = nullptr;
  for (auto& old : *Measurements) {
    if (old.ResourceType == m.ResourceType && old.ResourceID == m.ResourceID) {
      old = m;
      last = &old;
    }
  }
  if (last) return *last;
  Measurements->push_back(std::move(m));
  return Measurements->back();
}

std::string Payload::RoutingKey() const {
  std::string key = CollectorName;
  for (char& c : key) {
    if (c == ' ') c = '-';
  }
  return key;
}

core::Result<void> Payload::Validate() const {
  if (Version != 1) return MessageError("common.unsupportedVersion", {std::to_string(Version)});
  if (!IsEventTimeStamp(TimeStamp)) return InvalidTimestampError(TimeStamp);
  if (auto r = ValidateProperties(Properties); !r) return r;
  if (CollectorName.empty()) return MessageError("common.missingField", {"collectorName"});
  if (!Measurements) return MessageError("common.missingField", {"measurements"});
  return core::Ok();
}

core::Result<void> CheckSemver(std::string_view version) {
  static const std::regex form(
      R"(^v?([0-9]+)(\.[0-9]+)?(\.[0-9]+)?(-([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?(\+([0-9A-Za-z\-]+(\.[0-9A-Za-z\-]+)*))?$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(version.begin(), version.end(), m, form)) {
    return core::Error::New("Invalid Semantic Version");
  }
  for (int g : {1, 2, 3}) {
    if (!m[g].matched) continue;
    std::string_view seg(&*m[g].first, static_cast<std::size_t>(m[g].length()));
    if (!seg.empty() && seg.front() == '.') seg.remove_prefix(1);
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), n);
    if (ec != std::errc() || end != seg.data() + seg.size()) {
      return core::Error::New("Error parsing version segment: parsing \"" + std::string(seg) +
                              "\": value out of range");
    }
  }
  return core::Ok();
}

std::shared_ptr<Payload> NewPayload(std::string collectorName, std::string collectorVersion) {
  auto p = std::make_shared<Payload>();
  p->Version = 1;
  p->CollectorName = std::move(collectorName);
  if (auto r = CheckSemver(collectorVersion); !r) {
    p->CollectorVersion = "0.0.0-error-" + r.error().text();
  } else {
    p->CollectorVersion = std::move(collectorVersion);
  }
  p->TimeStamp = TimeStampNow();
  p->Properties = DefaultPayloadProperties();
  p->Measurements.emplace();
  return p;
}

}  // namespace event::metric
