/*
 * Reads, writes and checks metric payloads along two paths. On the decoding path static member
 * tables, nested from payload to measurement to metric, drive the record templates instantiated
 * here. On the other path ReadWritten walks a JSON text once, and WrittenPayload keeps that text
 * and its routing key without building a Payload. ReadWritten spells out by hand the members,
 * their order and the rules of Validate, so a change to a table, to Validate or to RoutingKey has
 * to be made there too.
 */
#include "common/event/metric/metric.h"

#include <charconv>
#include <climits>
#include <regex>

#include "common/core/jsonform.h"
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
  // Built on the first call, which in turn builds the metric table, so the order of static
  // initialization does not matter.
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

// This specialization has to stand before the instantiations below, which use it. The table
// function is local to this file, so the templates can only be instantiated here.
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
  // The metric list is present but empty, so a measurement without metrics is written with [] and
  // not null.
  Measurement m{std::move(resourceType), std::move(resourceID), std::move(properties),
                std::vector<Metric>{}};
  if (!Measurements) Measurements.emplace();
  Measurement* last = nullptr;
  for (auto& old : *Measurements) {
    if (old.ResourceType == m.ResourceType && old.ResourceID == m.ResourceID) {
      // Copied, not moved: a list filled by hand or by the decoder may hold the same resource
      // twice, and the next match needs m whole. The reference returned is to the last match.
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

// The first failing check decides the error: version 2 with an empty name is reported as an
// unsupported version. An empty measurement list passes, an absent one does not.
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
    // The minor and patch groups are optional; for v2 only group 1 has matched, and the other two
    // have no text to look at.
    if (!m[g].matched) continue;
    std::string_view seg(&*m[g].first, static_cast<std::size_t>(m[g].length()));
    // Groups 2 and 3 include their dot, so .2 becomes 2 before it is parsed.
    if (!seg.empty() && seg.front() == '.') seg.remove_prefix(1);
    std::int32_t n = 0;
    auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), n);
    // The form allows any number of digits, so a part can still be too large for 32 bits:
    // 2147483647 passes, 99999999999 ends here.
    if (ec != std::errc() || end != seg.data() + seg.size()) {
      return core::Error::New("Error parsing version segment: parsing \"" + std::string(seg) +
                              "\": value out of range");
    }
  }
  return core::Ok();
}

namespace {

// The members below in the form the member tables write them, in their
// order: `,"properties":` and a map only when it holds something.
template <typename F>
bool WrittenProps(core::JsonForm& f, F&& key) {
  // A missing key counts as success, because the writer leaves an empty map out. This relies on a
  // failed Expect leaving the cursor where it was.
  return !f.Expect(R"(,"properties":)") || f.TextMap(key);
}

bool AnyKey(std::string_view, std::string_view) { return true; }
bool PropertyKey(std::string_view key, std::string_view) { return ValidPropertyKey(key); }

// [] or the elements, each read by `element`.
template <typename F>
bool WrittenList(core::JsonForm& f, F&& element) {
  if (!f.Expect('[')) return false;
  if (f.Expect(']')) return true;
  // After a comma another element must follow, so a trailing comma fails in `element`.
  do {
    if (!element(f)) return false;
  } while (f.Expect(','));
  return f.Expect(']');
}

bool WrittenMetric(core::JsonForm& f) {
  // Only the form of the number matters here; the value read is dropped.
  std::int64_t level = 0;
  return f.Expect(R"({"name":)") && f.String() && f.Expect(R"(,"unit":)") && f.String() && f.Expect(R"(,"type":)") &&
         f.String() && f.Expect(R"(,"detailLevel":)") && f.Int(level) && WrittenProps(f, AnyKey) &&
         f.Expect(R"(,"value":)") && f.Value() && f.Expect('}');
}

bool WrittenMeasurement(core::JsonForm& f) {
  return f.Expect(R"({"resourceType":)") && f.String() && f.Expect(R"(,"resourceId":)") && f.String() &&
         WrittenProps(f, AnyKey) && f.Expect(R"(,"metrics":)") && (f.Expect("null") || WrittenList(f, WrittenMetric)) &&
         f.Expect('}');
}

}  // namespace

// The order of the tests is the order of the written members. After false the cursor may stand in
// the middle of the payload, so a caller can't go on from it.
bool ReadWritten(core::JsonForm& f, std::string_view text, std::string* routingKey) {
  // Validate takes version 1 only.
  if (!f.Expect(R"({"version":1,"collectorName":)")) return false;
  // The place of the opening quote, kept so that a name with escapes can be decoded later.
  const std::size_t nameAt = f.pos();
  std::string_view name, stamp;
  bool nameEscaped = false, stampEscaped = false;
  if (!f.String(name, nameEscaped) || name.empty()) return false;
  // The collector version may be any string, as Validate does not look at it. A stamp with escapes
  // is refused because `stamp` views the raw text, which is not what the decoder would check.
  if (!f.Expect(R"(,"collectorVersion":)") || !f.String() || !f.Expect(R"(,"timeStamp":)") ||
      !f.String(stamp, stampEscaped) || stampEscaped || !IsEventTimeStamp(stamp)) {
    return false;
  }
  // Measurements must be there (not null); only the payload's own
  // properties are validated.
  if (!WrittenProps(f, PropertyKey) || !f.Expect(R"(,"measurements":)") || !WrittenList(f, WrittenMeasurement) ||
      !f.Expect('}')) {
    return false;
  }
  if (routingKey == nullptr) return true;
  std::string& key = *routingKey;
  key.clear();
  if (nameEscaped) {
    core::JsonCursor c(text, nameAt);
    if (c.String(key)) return false;
  } else {
    key.assign(name);
  }
  // The same replacement as in Payload::RoutingKey, so that both paths give one key for one
  // payload.
  for (char& c : key) {
    if (c == ' ') c = '-';
  }
  return true;
}

std::shared_ptr<WrittenPayload> WrittenPayload::Of(std::string_view text, std::size_t* length) {
  core::JsonForm f(text);
  std::string key;
  // Without `length` the text must end with the payload, so trailing input gives nothing.
  if (!ReadWritten(f, text, &key) || (length == nullptr && !f.End())) return nullptr;
  if (length != nullptr) *length = f.pos();
  auto p = std::make_shared<WrittenPayload>();
  // Owns a copy of just the payload's part, so the caller's buffer may go away afterwards.
  p->text_.assign(text.substr(0, f.pos()));
  p->routingKey_ = std::move(key);
  return p;
}

core::Result<void> WrittenPayload::WriteJSON(core::JsonWriter& w) const {
  w.Written(text_);
  return core::Ok();
}

std::string WrittenPayload::String() const {
  Payload p;
  // The text was read whole when this was made.
  (void)p.UnmarshalJSON(text_);
  return p.String();
}

std::shared_ptr<Payload> NewPayload(std::string collectorName, std::string collectorVersion) {
  auto p = std::make_shared<Payload>();
  p->Version = 1;
  p->CollectorName = std::move(collectorName);
  // A bad version does not stop the payload from being made; the reason travels in the version
  // member, as in 0.0.0-error-Invalid Semantic Version for latest.
  if (auto r = CheckSemver(collectorVersion); !r) {
    p->CollectorVersion = "0.0.0-error-" + r.error().text();
  } else {
    p->CollectorVersion = std::move(collectorVersion);
  }
  p->TimeStamp = TimeStampNow();
  p->Properties = DefaultPayloadProperties();
  // Present though empty, since Validate refuses a payload whose list is absent.
  p->Measurements.emplace();
  return p;
}

}  // namespace event::metric
