#include "common/event/metric/metric.h"

#include <charconv>
#include <climits>
#include <regex>

#include "common/event/decode.h"

namespace event::metric {
namespace {

core::Result<void> ReadMetric(const JSONValue& v, Metric& m) {
  if (auto r = CheckRecord(v, "metric.Metric"); !r) return r;
  if (auto r = ReadString(v, "name", m.Name); !r) return r;
  if (auto r = ReadString(v, "unit", m.Unit); !r) return r;
  if (auto r = ReadString(v, "type", m.Type); !r) return r;
  if (auto r = ReadInt(v, "detailLevel", m.DetailLevel); !r) return r;
  if (auto r = ReadStringMap(v, "properties", m.Properties); !r) return r;
  ReadAny(v, "value", m.Value);
  return core::Ok();
}

core::Result<void> ReadMeasurement(const JSONValue& v, Measurement& m) {
  if (auto r = CheckRecord(v, "metric.Measurement"); !r) return r;
  if (auto r = ReadString(v, "resourceType", m.ResourceType); !r) return r;
  if (auto r = ReadString(v, "resourceId", m.ResourceID); !r) return r;
  if (auto r = ReadStringMap(v, "properties", m.Properties); !r) return r;
  return ReadList(v, "metrics", m.Metrics, ReadMetric);
}

core::Result<void> WriteMetric(core::JsonWriter& w, const Metric& m) {
  w.BeginObject();
  w.Key("name").String(m.Name);
  w.Key("unit").String(m.Unit);
  w.Key("type").String(m.Type);
  w.Member("detailLevel", m.DetailLevel);
  WriteProperties(w, m.Properties);
  w.Key("value").Value(m.Value);
  w.EndObject();
  return core::Ok();
}

core::Result<void> WriteMeasurement(core::JsonWriter& w, const Measurement& m) {
  w.BeginObject();
  w.Key("resourceType").String(m.ResourceType);
  w.Key("resourceId").String(m.ResourceID);
  WriteProperties(w, m.Properties);
  if (auto r = WriteOptionalList(w, "metrics", m.Metrics, WriteMetric); !r) return r;
  w.EndObject();
  return core::Ok();
}

std::string MetricText(const Metric& m) {
  return "{Name:" + m.Name + " Unit:" + m.Unit + " Type:" + m.Type + " DetailLevel:" +
         std::to_string(m.DetailLevel) + " Properties:" + MapText(m.Properties) + " Value:" + ValueText(m.Value) +
         "}";
}

std::string MeasurementText(const Measurement& m) {
  return "{ResourceType:" + m.ResourceType + " ResourceID:" + m.ResourceID + " Properties:" +
         MapText(m.Properties) + " Metrics:" + OptionalListText(m.Metrics, MetricText) + "}";
}

}  // namespace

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
  if (!IsEventTimeStamp(TimeStamp)) return MessageError("common.invalidTimestamp", {TimeStamp});
  if (auto r = ValidateProperties(Properties); !r) return r;
  if (CollectorName.empty()) return MessageError("common.missingField", {"collectorName"});
  if (!Measurements) return MessageError("common.missingField", {"measurements"});
  return core::Ok();
}

core::Result<void> Payload::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("version", Version);
  w.Key("collectorName").String(CollectorName);
  w.Key("collectorVersion").String(CollectorVersion);
  w.Key("timeStamp").String(TimeStamp);
  WriteProperties(w, Properties);
  if (auto r = WriteOptionalList(w, "measurements", Measurements, WriteMeasurement); !r) return r;
  w.EndObject();
  return core::Ok();
}

std::string Payload::String() const {
  return "&{Version:" + std::to_string(Version) + " CollectorName:" + CollectorName +
         " CollectorVersion:" + CollectorVersion + " TimeStamp:" + TimeStamp + " Properties:" + MapText(Properties) +
         " Measurements:" + OptionalListText(Measurements, MeasurementText) + "}";
}

core::Result<void> Payload::FromJSON(const JSONValue& v) {
  if (auto r = CheckRecord(v, "metric.Payload"); !r) return r;
  Payload p;
  if (auto r = ReadInt(v, "version", p.Version); !r) return r;
  if (auto r = ReadString(v, "collectorName", p.CollectorName); !r) return r;
  if (auto r = ReadString(v, "collectorVersion", p.CollectorVersion); !r) return r;
  if (auto r = ReadString(v, "timeStamp", p.TimeStamp); !r) return r;
  if (auto r = ReadStringMap(v, "properties", p.Properties); !r) return r;
  if (auto r = ReadList(v, "measurements", p.Measurements, ReadMeasurement); !r) return r;
  *this = std::move(p);
  return core::Ok();
}

core::Result<void> Payload::UnmarshalJSON(std::string_view text) {
  return UnmarshalRecord(text, "metric.Payload", *this);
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
