#include "common/event/event.h"

#include <unistd.h>

#include <charconv>
#include <mutex>

#include "common/consul/consul.h"
#include "common/core/encoding.h"
#include "common/core/env.h"
#include "common/event/decode.h"
#include "common/service/deployment.h"
#include "common/service/identity.h"
#include "common/sysutil/hostname.h"

namespace event {
namespace {

constexpr std::size_t kMaxPropertyKey = 32;

std::mutex& NodeNameMu() {
  static std::mutex mu;
  return mu;
}

NodeNameSource& NodeNameSlot() {
  static NodeNameSource source;  // guarded by NodeNameMu()
  return source;
}

std::pair<std::string, core::Error> DefaultNodeName();

}  // namespace

std::string PropertiesString(const Properties& p) { return JoinEntries(p, "[", ", ", "]"); }

void SetNodeNameSource(NodeNameSource source) {
  std::lock_guard<std::mutex> lock(NodeNameMu());
  NodeNameSlot() = std::move(source);
}

Properties DefaultPayloadProperties() {
  Properties p;
  p["hostname"] = sysutil::Hostname();
  NodeNameSource source;
  {
    std::lock_guard<std::mutex> lock(NodeNameMu());
    source = NodeNameSlot();
  }
  // The query itself runs outside the lock: it may take a while.
  auto [name, err] = source ? source() : DefaultNodeName();
  if (!err || !name.empty()) p["consulNodeName"] = name;
  return p;
}

core::Result<void> ValidateProperties(const Properties& p) {
  for (const auto& [k, v] : p) {
    if (k.size() > kMaxPropertyKey) {
      return MessageError("common.keyTooLong", {k, std::to_string(kMaxPropertyKey)});
    }
    if (!service::IsValidKey(k)) return MessageError("common.invalidPropertyKey", {k});
  }
  return core::Ok();
}

core::Result<std::string> ZOLEventPayload::MarshalJSON(bool indent) const {
  core::JsonWriter w(indent);
  if (auto r = WriteJSON(w); !r) return r.error();
  return w.Finish();
}

std::int64_t ApplicationPayload::PayloadVersion() const {
  if (!Body.is_array() || Body.size() < 3 || !Body[2].is_object()) return 0;
  auto it = Body[2].find("version");
  if (it == Body[2].end()) return 0;
  std::string text = ValueText(*it);
  if (text.empty()) return 0;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

core::Result<void> ApplicationPayload::WriteJSON(core::JsonWriter& w) const {
  if (!Body.is_object()) {
    return core::Error::New("unsupported application payload: " + ValueText(Body));
  }
  JSONValue body = Body;
  UnJava(body);
  w.Value(body);
  return core::Ok();
}

std::string ApplicationPayload::String() const {
  return "&{Type:" + Type + " Body:" + ValueText(Body) + " mediaType:" + mediaType_ + "}";
}

core::Result<void> ApplicationPayload::UnmarshalJSON(std::string_view text) {
  auto v = core::ParseJson(text);
  if (!v) return v.error();
  Body = NumbersAsDoubles(*v);
  return core::Ok();
}

void UnJava(JSONValue& obj) {
  if (!obj.is_object()) return;
  for (auto& [key, value] : obj.items()) {
    if (value.is_array() && value.size() == 2 && value[0].is_string() && !value[1].is_string()) {
      JSONValue inner = std::move(value[1]);
      value = std::move(inner);
    } else if (value.is_object()) {
      UnJava(value);
    }
  }
}

std::string ZOLEvent::RoutingKey() const {
  if (!Payload) return Type;
  std::string key = Payload->RoutingKey();
  if (key.empty()) return Type;
  if (key.rfind("application.", 0) == 0) return key;
  return Type + "." + key;
}

core::Result<void> ZOLEvent::Validate() const {
  if (ID.empty()) return core::Error::New("missing required field: id");
  if (TimeStamp.empty()) return core::Error::New("missing required field: timeStamp");
  if (Type.empty()) return core::Error::New("missing required field: type");
  if (Version != 1 && Version != 2) {
    return core::Error::New("unsupported event version: " + std::to_string(Version));
  }
  return core::Ok();
}

core::Result<void> ZOLEvent::WriteJSON(core::JsonWriter& w) const {
  w.BeginObject();
  w.Member("version", Version);
  w.Key("id").String(ID);
  w.Key("type").String(Type);
  w.Key("payloadType").String(PayloadType);
  w.Key("timeStamp").String(TimeStamp);
  w.Key("user").String(User);
  w.Member("headers", Headers);
  w.Key("payload");
  if (Payload) {
    if (auto r = Payload->WriteJSON(w); !r) return r.error();
  } else {
    w.Null();
  }
  w.EndObject();
  return core::Ok();
}

core::Result<std::string> ZOLEvent::MarshalJSON(bool indent) const {
  core::JsonWriter w(indent);
  if (auto r = WriteJSON(w); !r) return r.error();
  return w.Finish();
}

std::string NewUUID() { return core::NewUUID(); }

const std::string& UserID() {
  static const std::string user = core::UserName(::getuid());
  return user;
}

const std::optional<std::string>& DeploymentID() {
  static const std::optional<std::string> id = []() -> std::optional<std::string> {
    auto info = service::DeploymentInfo();
    if (!info) return std::nullopt;
    return info->DeployID;
  }();
  return id;
}

core::Result<ZOLEvent> New(PayloadPtr payload) {
  ZOLEvent e;
  e.ID = NewUUID();
  e.TimeStamp = TimeStampNow();
  e.Version = 2;
  e.Headers[std::string(kHeaderTenant)] = "provider";
  e.Headers[std::string(kHeaderSource)] = service::ServiceID();
  e.User = UserID();
  if (const auto& id = DeploymentID()) e.Headers[std::string(kHeaderDeploymentID)] = *id;
  if (payload) {
    e.Type = payload->PayloadType();
    e.PayloadType = payload->MediaType();
    e.Headers[std::string(kHeaderContentType)] = std::string(kContentType);
  }
  e.Payload = std::move(payload);
  return e;
}

core::Result<ZOLEvent> NewEvent(PayloadPtr payload) { return New(std::move(payload)); }

std::string TimeStamp(const core::Time& t) { return core::FormatEventTime(t); }

std::string TimeStampNow() { return core::FormatEventTime(core::Time::Now()); }

bool IsEventTimeStamp(std::string_view text) {
  return static_cast<bool>(core::ParseTime(core::kEventLayout, text));
}

std::pair<core::Time, core::Error> Time(std::string_view text) {
  auto t = core::ParseTime(core::kRFC3339, text);
  if (!t) return {core::Time::Now(), t.error()};
  return {*t, core::Error()};
}

namespace {

std::pair<std::string, core::Error> DefaultNodeName() {
  return consul::NodeNameAndError();
}

}  // namespace

}  // namespace event
