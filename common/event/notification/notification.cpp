#include "common/core/text.h"
#include "common/event/notification/notification.h"

#include <array>

#include "common/event/decode.h"
#include "common/service/identity.h"

namespace event::notification {
namespace {

const std::array<std::string_view, 3> csNames = {"info", "warn", "alert"};
const std::array<std::string_view, 3> names = {"pass", "warn", "fail"};

template <typename E>
bool Known(E v) {
  auto n = static_cast<std::int64_t>(v);
  return n >= 0 && n < 3;
}

template <typename E>
std::pair<E, bool> Lookup(const std::array<std::string_view, 3>& table, std::string_view text) {
  std::string lower = core::ToLower(text);
  for (std::size_t i = 0; i < table.size(); ++i) {
    if (lower == table[i]) return {static_cast<E>(i), true};
  }
  return {static_cast<E>(0), false};
}

// Reads a level or status member: a JSON text passed to `parse`.
template <typename E, typename P>
core::Result<void> ReadNamed(const JSONValue& obj, std::string_view key, E& out, P parse) {
  const JSONValue* m = FindMember(obj, key);
  if (!m) return core::Ok();
  auto text = core::JsonAsString(*m, key);
  if (!text) return text.error();
  auto [v, err] = parse(*text);
  if (err) return err;
  out = v;
  return core::Ok();
}

core::Result<void> ReadResult(const JSONValue& v, MetricResult& r) {
  if (auto e = CheckRecord(v, "notification.MetricResult"); !e) return e;
  if (auto e = ReadString(v, "resourceType", r.ResourceType); !e) return e;
  if (auto e = ReadString(v, "resourceId", r.ResourceID); !e) return e;
  if (auto e = ReadNamed(v, "status", r.Status, ParseStatus); !e) return e;
  ReadAny(v, "metricValue", r.MetricValue);
  return ReadStringMap(v, "properties", r.Properties);
}

core::Result<void> WriteStatus(core::JsonWriter& w, std::string_view key, Status s) {
  if (!Known(s)) {
    return core::Error::New("invalid check status: " + std::to_string(static_cast<std::int64_t>(s)));
  }
  w.Key(key).String(ToString(s));
  return core::Ok();
}

core::Result<void> WriteResult(core::JsonWriter& w, const MetricResult& res) {
  w.BeginObject();
  w.Key("resourceType").String(res.ResourceType);
  w.Key("resourceId").String(res.ResourceID);
  if (auto r = WriteStatus(w, "status", res.Status); !r) return r;
  w.Key("metricValue").Value(res.MetricValue);
  WriteProperties(w, res.Properties);
  w.EndObject();
  return core::Ok();
}

std::string ResultText(const MetricResult& r) {
  return "{ResourceType:" + r.ResourceType + " ResourceID:" + r.ResourceID + " Status:" + ToString(r.Status) +
         " MetricValue:" + ValueText(r.MetricValue) + " Properties:" + MapText(r.Properties) + "}";
}

}  // namespace

std::string ToString(Level l) { return std::string(csNames[Known(l) ? static_cast<std::size_t>(l) : 0]); }
std::string ToString(Status s) { return std::string(names[Known(s) ? static_cast<std::size_t>(s) : 0]); }

std::pair<Level, core::Error> ParseLevel(std::string_view text) {
  auto [l, ok] = Lookup<Level>(csNames, text);
  if (ok) return {l, core::Error()};
  return {Level::info, core::Error::New("invalid notification level: [" + std::string(text) + "]")};
}

std::pair<Status, core::Error> ParseStatus(std::string_view text) {
  auto [s, ok] = Lookup<Status>(names, text);
  if (ok) return {s, core::Error()};
  return {Status::pass, core::Error::New("Invalid check status: [" + std::string(text) + "]")};
}

// --- BasePayload ---

std::string BasePayload::RoutingKey() const {
  std::string src = Source;
  for (char& c : src) {
    if (c == '.') c = '_';
  }
  return Category + "." + Type + "." + src + "." + ToString(Level);
}

core::Result<void> BasePayload::Validate() const {
  if (Version != 1) return MessageError("common.unsupportedVersion", {std::to_string(Version)});
  if (!IsEventTimeStamp(TimeStamp)) return MessageError("common.invalidTimestamp", {TimeStamp});
  if (auto r = ValidateProperties(Properties); !r) return r;
  if (!Known(Level)) return MessageError("common.invalidLevel", {ToString(Level)});
  if (Category.empty()) return MessageError("common.missingField", {"category"});
  if (Type.empty()) return MessageError("common.missingField", {"type"});
  if (Source.empty()) return MessageError("common.missingField", {"source"});
  return core::Ok();
}

core::Result<void> BasePayload::WriteBaseMembers(core::JsonWriter& w) const {
  if (!Known(Level)) {
    return core::Error::New("invalid log level: " + std::to_string(static_cast<std::int64_t>(Level)));
  }
  w.Member("version", Version);
  w.Key("timeStamp").String(TimeStamp);
  w.Key("level").String(ToString(Level));
  w.Key("category").String(Category);
  w.Key("type").String(Type);
  w.Key("source").String(Source);
  w.Key("message").String(Message);
  WriteProperties(w, Properties);
  return core::Ok();
}

core::Result<void> BasePayload::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  if (auto r = WriteBaseMembers(w); !r) return r;
  w.EndObject();
  return core::Ok();
}

std::string BasePayload::BaseMembersText() const {
  return "Version:" + std::to_string(Version) + " TimeStamp:" + TimeStamp + " Level:" + ToString(Level) +
         " Category:" + Category + " Type:" + Type + " Source:" + Source + " Message:" + Message +
         " Properties:" + MapText(Properties);
}

std::string BasePayload::String() const { return "&{" + BaseMembersText() + "}"; }

core::Result<void> BasePayload::FromJSON(const JSONValue& v) {
  if (auto r = CheckRecord(v, "notification.BasePayload"); !r) return r;
  BasePayload p;
  if (auto r = ReadInt(v, "version", p.Version); !r) return r;
  if (auto r = ReadString(v, "timeStamp", p.TimeStamp); !r) return r;
  if (auto r = ReadNamed(v, "level", p.Level, ParseLevel); !r) return r;
  if (auto r = ReadString(v, "category", p.Category); !r) return r;
  if (auto r = ReadString(v, "type", p.Type); !r) return r;
  if (auto r = ReadString(v, "source", p.Source); !r) return r;
  if (auto r = ReadString(v, "message", p.Message); !r) return r;
  if (auto r = ReadStringMap(v, "properties", p.Properties); !r) return r;
  // Assign only the base part: this may be the base of a larger record.
  static_cast<BasePayload&>(*this) = p;
  return core::Ok();
}

core::Result<void> BasePayload::UnmarshalJSON(std::string_view text) {
  return UnmarshalRecord(text, "notification.BasePayload", *this);
}

// --- DirectedPayload ---

core::Result<void> DirectedPayload::Validate() const {
  if (auto r = BasePayload::Validate(); !r) return r;
  if (UserIDs.empty() && GroupIDs.empty()) return MessageError("comon.userIDGroupIDRequired", {});
  return core::Ok();
}

core::Result<void> DirectedPayload::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  if (auto r = WriteBaseMembers(w); !r) return r;
  WriteStringList(w, "userIds", UserIDs);
  WriteStringList(w, "groupIds", GroupIDs);
  w.EndObject();
  return core::Ok();
}

std::string DirectedPayload::String() const {
  return "&{BasePayload:{" + BaseMembersText() + "} UserIDs:" + ListText(UserIDs) +
         " GroupIDs:" + ListText(GroupIDs) + "}";
}

core::Result<void> DirectedPayload::FromJSON(const JSONValue& v) {
  DirectedPayload p;
  if (auto r = p.BasePayload::FromJSON(v); !r) return r;
  if (auto r = ReadStringList(v, "userIds", p.UserIDs); !r) return r;
  if (auto r = ReadStringList(v, "groupIds", p.GroupIDs); !r) return r;
  *this = std::move(p);
  return core::Ok();
}

core::Result<void> DirectedPayload::UnmarshalJSON(std::string_view text) {
  return UnmarshalRecord(text, "notification.DirectedPayload", *this);
}

// --- DirectedMailPayload ---

core::Result<void> DirectedMailPayload::Validate() const {
  if (auto r = BasePayload::Validate(); !r) return r;
  if (ToUserIDs.empty() && ToGroupIDs.empty() && CcUserIDs.empty() && CcGroupIDs.empty() &&
      BccUserIDs.empty() && BccGroupIDs.empty()) {
    return MessageError("comon.noRecipients", {});
  }
  return core::Ok();
}

core::Result<void> DirectedMailPayload::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  if (auto r = WriteBaseMembers(w); !r) return r;
  w.Key("deliveryType").String(DeliveryType);
  WriteStringList(w, "toUserIds", ToUserIDs);
  WriteStringList(w, "toGroupIds", ToGroupIDs);
  WriteStringList(w, "ccUserIds", CcUserIDs);
  WriteStringList(w, "ccGroupIds", CcGroupIDs);
  WriteStringList(w, "bccUserIds", BccUserIDs);
  WriteStringList(w, "bccGroupIds", BccGroupIDs);
  w.EndObject();
  return core::Ok();
}

std::string DirectedMailPayload::String() const {
  return "&{BasePayload:{" + BaseMembersText() + "} DeliveryType:" + DeliveryType +
         " ToUserIDs:" + ListText(ToUserIDs) + " ToGroupIDs:" + ListText(ToGroupIDs) +
         " CcUserIDs:" + ListText(CcUserIDs) + " CcGroupIDs:" + ListText(CcGroupIDs) +
         " BccUserIDs:" + ListText(BccUserIDs) + " BccGroupIDs:" + ListText(BccGroupIDs) + "}";
}

core::Result<void> DirectedMailPayload::FromJSON(const JSONValue& v) {
  DirectedMailPayload p;
  if (auto r = p.BasePayload::FromJSON(v); !r) return r;
  if (auto r = ReadString(v, "deliveryType", p.DeliveryType); !r) return r;
  if (auto r = ReadStringList(v, "toUserIds", p.ToUserIDs); !r) return r;
  if (auto r = ReadStringList(v, "toGroupIds", p.ToGroupIDs); !r) return r;
  if (auto r = ReadStringList(v, "ccUserIds", p.CcUserIDs); !r) return r;
  if (auto r = ReadStringList(v, "ccGroupIds", p.CcGroupIDs); !r) return r;
  if (auto r = ReadStringList(v, "bccUserIds", p.BccUserIDs); !r) return r;
  if (auto r = ReadStringList(v, "bccGroupIds", p.BccGroupIDs); !r) return r;
  *this = std::move(p);
  return core::Ok();
}

core::Result<void> DirectedMailPayload::UnmarshalJSON(std::string_view text) {
  return UnmarshalRecord(text, "notification.DirectedMailPayload", *this);
}

// --- ThresholdPayload ---

void ThresholdPayload::AddResult(MetricResult r) {
  if (!Results) Results.emplace();
  Results->push_back(std::move(r));
}

core::Result<void> ThresholdPayload::Validate() const {
  if (auto r = BasePayload::Validate(); !r) return r;
  const std::pair<const std::string*, const char*> required[] = {
      {&Threshold.MetricName, "metricName"}, {&Threshold.MetricBaseType, "metricBaseType"},
      {&Threshold.MetricType, "metricType"}, {&Threshold.MetricUnit, "metricUnit"},
      {&Threshold.TestOperator, "testOperator"}};
  for (const auto& [field, key] : required) {
    if (field->empty()) return MessageError("common.missingRequiredField", {key});
  }
  return core::Ok();
}

core::Result<void> ThresholdPayload::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  if (auto r = WriteBaseMembers(w); !r) return r;
  w.Key("threshold").BeginObject();
  w.Key("metricName").String(Threshold.MetricName);
  w.Key("metricBaseType").String(Threshold.MetricBaseType);
  w.Key("metricType").String(Threshold.MetricType);
  w.Key("metricUnit").String(Threshold.MetricUnit);
  w.Key("testOperator").String(Threshold.TestOperator);
  if (!Threshold.WarningValue.is_null()) w.Key("warningValue").Value(Threshold.WarningValue);
  if (!Threshold.CriticalValue.is_null()) w.Key("criticalValue").Value(Threshold.CriticalValue);
  WriteProperties(w, Threshold.Properties);
  w.EndObject();
  if (auto r = WriteStatus(w, "status", Status); !r) return r;
  if (auto r = WriteOptionalList(w, "results", Results, WriteResult); !r) return r;
  w.EndObject();
  return core::Ok();
}

std::string ThresholdPayload::String() const {
  const auto& t = Threshold;
  std::string s = "&{BasePayload:{" + BaseMembersText() + "} Threshold:{MetricName:" + t.MetricName +
                  " MetricBaseType:" + t.MetricBaseType + " MetricType:" + t.MetricType +
                  " MetricUnit:" + t.MetricUnit + " TestOperator:" + t.TestOperator +
                  " WarningValue:" + ValueText(t.WarningValue) + " CriticalValue:" + ValueText(t.CriticalValue) +
                  " Properties:" + MapText(t.Properties) + "} Status:" + ToString(Status) + " Results:";
  return s + OptionalListText(Results, ResultText) + "}";
}

core::Result<void> ThresholdPayload::FromJSON(const JSONValue& v) {
  ThresholdPayload p;
  if (auto r = p.BasePayload::FromJSON(v); !r) return r;
  if (const JSONValue* t = FindMember(v, "threshold")) {
    if (auto r = CheckRecord(*t, "notification.MetricThreshold"); !r) return r;
    auto& th = p.Threshold;
    if (auto r = ReadString(*t, "metricName", th.MetricName); !r) return r;
    if (auto r = ReadString(*t, "metricBaseType", th.MetricBaseType); !r) return r;
    if (auto r = ReadString(*t, "metricType", th.MetricType); !r) return r;
    if (auto r = ReadString(*t, "metricUnit", th.MetricUnit); !r) return r;
    if (auto r = ReadString(*t, "testOperator", th.TestOperator); !r) return r;
    ReadAny(*t, "warningValue", th.WarningValue);
    ReadAny(*t, "criticalValue", th.CriticalValue);
    if (auto r = ReadStringMap(*t, "properties", th.Properties); !r) return r;
  }
  if (auto r = ReadNamed(v, "status", p.Status, ParseStatus); !r) return r;
  if (auto r = ReadList(v, "results", p.Results, ReadResult); !r) return r;
  *this = std::move(p);
  return core::Ok();
}

core::Result<void> ThresholdPayload::UnmarshalJSON(std::string_view text) {
  return UnmarshalRecord(text, "notification.ThresholdPayload", *this);
}

std::shared_ptr<BasePayload> NewBase() {
  auto p = std::make_shared<BasePayload>();
  p->Version = 1;
  p->TimeStamp = TimeStampNow();
  p->Level = Level::info;
  p->Category = "system";
  p->Type = "base";
  p->Source = service::ServiceID();
  p->Properties = DefaultPayloadProperties();
  return p;
}

}  // namespace event::notification
