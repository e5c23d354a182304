#include "common/event/parse/parse.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/core/json.h"
#include "common/core/jsonform.h"
#include "common/core/text.h"
#include "common/event/decode.h"
#include "common/event/parse/check.h"
#include "common/event/ledger/ledger.h"
#include "common/event/log/log.h"
#include "common/event/metric/metric.h"
#include "common/event/notification/notification.h"

namespace event::parse {
namespace {

constexpr std::string_view kTaggedEventClass = "com.zol.event.model.Event";

core::Error TaggedError(std::string_view what) {
  return core::Error::New("invalid ZOL event: " + std::string(what));
}

template <typename P>
core::Result<PayloadPtr> Decode(const JSONValue& v) {
  auto p = std::make_shared<P>();
  if (auto r = p->FromJSON(v); !r) return r.error();
  return PayloadPtr(std::move(p));
}

core::Result<PayloadPtr> DecodeNotification(const JSONValue& v) {
  notification::BasePayload base;
  if (auto r = base.FromJSON(v); !r) return r.error();
  if (base.Type == "directed") return Decode<notification::DirectedPayload>(v);
  if (base.Type == "threshold") return Decode<notification::ThresholdPayload>(v);
  if (base.Type == "directedMail") return Decode<notification::DirectedMailPayload>(v);
  return PayloadPtr(std::make_shared<notification::BasePayload>(std::move(base)));
}

JSONValue ApplicationBody(const JSONValue& v) { return v; }

// A payload value read straight from the event text: the cursor at the
// value. Any failure here only means "read it the general way": the caller
// then reads the whole text through the value readers, which word errors.
struct InText {
  std::string_view text;
  core::JsonCursor& c;
};

// The value at the cursor read into a tree, for the kinds that have no
// reader straight from the text.
core::Result<JSONValue> Subtree(InText& in) {
  in.c.Peek();
  const std::size_t start = in.c.pos();
  if (auto e = in.c.Skip()) return e;
  return core::ParseJson(in.text.substr(start, in.c.pos() - start));
}

template <typename P>
core::Result<PayloadPtr> Decode(InText& in) {
  if constexpr (requires(P p) { p.ScanJSON(in.c); }) {
    auto p = std::make_shared<P>();
    if (!p->ScanJSON(in.c)) return core::Error::New("not in the plain form");
    return PayloadPtr(std::move(p));
  } else {
    auto v = Subtree(in);
    if (!v) return v.error();
    return Decode<P>(*v);
  }
}

core::Result<PayloadPtr> DecodeNotification(InText& in) {
  auto v = Subtree(in);
  if (!v) return v.error();
  return DecodeNotification(*v);
}

core::Result<JSONValue> ApplicationBody(InText& in) {
  JSONValue body;
  if (!ScanAny(in.c, body)) return core::Error::New("not in the plain form");
  return body;
}

// The payload of the kind `type` names, read from a value or from the text,
// and validated.
template <typename Source>
core::Result<PayloadPtr> PayloadFrom(std::string_view type, Source& v) {
  core::Result<PayloadPtr> p = PayloadPtr();
  if (type == "log" || type == kMediaTypeLog) {
    p = Decode<log::Payload>(v);
  } else if (type == "metric" || type == kMediaTypeMetric) {
    p = Decode<metric::Payload>(v);
  } else if (type == "ledger" || type == kMediaTypeLedger) {
    p = Decode<ledger::Payload>(v);
  } else if (type == "notification" || type == kMediaTypeNotification) {
    p = DecodeNotification(v);
  } else if (type == kMediaTypeDirected) {
    p = Decode<notification::DirectedPayload>(v);
  } else if (type == kMediaTypeThreshold) {
    p = Decode<notification::ThresholdPayload>(v);
  } else if (type == kMediaTypeDirectedMail) {
    p = Decode<notification::DirectedMailPayload>(v);
  } else {
    core::Result<JSONValue> body = ApplicationBody(v);
    if (!body) return body.error();
    p = PayloadPtr(std::make_shared<ApplicationPayload>("", std::string(type), std::move(*body)));
  }
  if (!p) return p.error();
  if (auto r = (*p)->Validate(); !r) return r.error();
  return p;
}

}  // namespace

core::Result<PayloadPtr> PayloadFromValue(std::string_view type, const JSONValue& v) { return PayloadFrom(type, v); }

namespace {

// An integer member: exact for integers, the fraction dropped for other
// numbers; out-of-range values are refused rather than wrapped.
core::Result<std::int64_t> TruncatedInt(const JSONValue& v, std::string_view what) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return TaggedError(std::string(what) + " is out of range");
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // 2^63 is the first double outside the int64 range.
    if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) {
      return TaggedError(std::string(what) + " is out of range");
    }
    return static_cast<std::int64_t>(d);
  }
  return TaggedError(std::string(what) + " must be a number");
}

// [class, value] pairs: the value, or an error when the pair is too short.
core::Result<const JSONValue*> PairValue(const JSONValue& v, std::string_view what) {
  if (!v.is_array() || v.size() < 2) {
    return TaggedError(std::string(what) + " must be a [class, value] pair");
  }
  return &v[1];
}

core::Result<void> OptionalText(const JSONValue& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return core::Ok();
  if (!it->is_string()) return TaggedError("\"" + std::string(key) + "\" must be a text");
  out = it->get<std::string>();
  return core::Ok();
}

core::Result<void> RequiredText(const JSONValue& obj, std::string_view key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) {
    return TaggedError("\"" + std::string(key) + "\" must be a text");
  }
  out = it->get<std::string>();
  return core::Ok();
}

core::Result<ZOLEvent> FromTagged(const JSONValue& in) {
  if (!in.is_object()) return TaggedError("the event must be an object");
  ZOLEvent e;
  if (auto r = RequiredText(in, "id", e.ID); !r) return r.error();

  if (auto h = in.find("headers"); h != in.end() && h->is_array()) {
    auto hv = PairValue(*h, "\"headers\"");
    if (!hv) return hv.error();
    if ((*hv)->is_object()) {
      for (auto it = (*hv)->begin(); it != (*hv)->end(); ++it) {
        e.Headers[it.key()] = ValueText(NumbersAsDoubles(*it));
      }
    }
  }

  auto ts = in.find("timeStamp");
  if (ts == in.end()) return TaggedError("\"timeStamp\" is missing");
  auto tv = PairValue(*ts, "\"timeStamp\"");
  if (!tv) return tv.error();
  if (!(*tv)->is_number()) return TaggedError("\"timeStamp\" must hold a number");
  auto ms = TruncatedInt(**tv, "\"timeStamp\"");
  if (!ms) return ms.error();
  // The layout has four-digit years: 0001-01-01 to 9999-12-31.
  if (*ms < -62135596800000 || *ms > 253402300799999) return TaggedError("\"timeStamp\" is out of range");
  e.TimeStamp = TimeStamp(core::Time::FromUnix(*ms / 1000, (*ms % 1000) * 1000000));

  if (auto r = RequiredText(in, "type", e.Type); !r) return r.error();
  if (auto r = OptionalText(in, "payloadType", e.PayloadType); !r) return r.error();
  if (auto r = OptionalText(in, "user", e.User); !r) return r.error();

  auto ver = in.find("version");
  if (ver == in.end()) return TaggedError("\"version\" is missing");
  auto v = TruncatedInt(*ver, "\"version\"");
  if (!v) return v.error();
  e.Version = *v;

  auto pl = in.find("payload");
  if (pl == in.end()) return TaggedError("\"payload\" is missing");
  auto pv = PairValue(*pl, "\"payload\"");
  if (!pv) return pv.error();
  if (!(*pv)->is_object()) return TaggedError("\"payload\" must hold an object");
  JSONValue body = **pv;
  for (auto& [key, member] : body.items()) {
    if (!member.is_array()) continue;
    if (member.size() < 2) {
      return TaggedError("payload member \"" + key + "\" must be a [class, value] pair");
    }
    JSONValue inner = std::move(member[1]);
    member = std::move(inner);
  }
  auto p = PayloadFromValue(e.PayloadType, body);
  if (!p) return p.error();
  if (auto* app = dynamic_cast<ApplicationPayload*>(p->get())) app->Type = e.Type;
  e.Payload = std::move(*p);
  return e;
}

// The payload into its envelope, with what it tells of the envelope.
void SetPayload(ZOLEvent& e, PayloadPtr p) {
  e.PayloadType = p->MediaType();
  if (auto* app = dynamic_cast<ApplicationPayload*>(p.get())) {
    app->Type = e.Type;
    auto [t, err] = Time(e.TimeStamp);
    if (!err) e.TimeStamp = TimeStamp(t);
  }
  e.Payload = std::move(p);
}

core::Result<ZOLEvent> FromObject(const JSONValue& in) {
  if (auto r = CheckRecord(in, "event.ZOLGenericEvent"); !r) return r.error();
  ZOLEvent e;
  if (auto r = ReadInt(in, "version", e.Version); !r) return r.error();
  if (auto r = ReadString(in, "id", e.ID); !r) return r.error();
  if (auto r = ReadString(in, "type", e.Type); !r) return r.error();
  if (auto r = ReadString(in, "payloadType", e.PayloadType); !r) return r.error();
  if (auto r = ReadString(in, "timeStamp", e.TimeStamp); !r) return r.error();
  if (auto r = ReadString(in, "user", e.User); !r) return r.error();
  if (auto r = ReadStringMap(in, "headers", e.Headers); !r) return r.error();
  if (e.Version > 2) return core::Error::New("unsupported event version: " + std::to_string(e.Version));

  // A null payload is present (its text is "null"); only a missing one
  // reads as empty input.
  if (!HasMember(in, "payload")) {
    auto empty = core::ParseJson("");
    return empty ? core::Error::New("json: unexpected end of input") : empty.error();
  }
  const JSONValue* raw = FindMember(in, "payload");
  auto p = PayloadFromValue(e.PayloadType, raw ? *raw : JSONValue());
  if (!p) return p.error();
  SetPayload(e, std::move(*p));
  return e;
}

// The envelope's members as they stand in the text, for an envelope whose
// texts need no decoding.
struct PlainEnvelope {
  std::int64_t Version = 0;
  std::string_view ID, Type, PayloadType, TimeStamp, User;
  std::vector<std::pair<std::string_view, std::string_view>> Headers;  // in the order they came
};

bool ScanMember(core::JsonCursor& c, std::string& out) { return ScanString(c, out); }
bool ScanMember(core::JsonCursor& c, std::map<std::string, std::string>& out) { return ScanStringMap(c, out); }

// The envelope's members, in the order they are written.
constexpr std::string_view kNames[] = {"version",   "id",   "type",    "payloadType",
                                       "timeStamp", "user", "headers", "payload"};
enum { kVersion, kID, kType, kPayloadType, kTimeStamp, kUser, kHeaders, kPayload, kCount };

// The envelope object read straight from the checked text into `e` and
// its payload: false when anything is not in the plain form or fails, and
// FromObject then reads the text (and words the error). Members follow the
// rules of FromObject.
bool ScanEnvelope(std::string_view text, ZOLEvent& e, PayloadPtr& payload) {
  core::JsonCursor c(text);
  if (c.Peek() != '{') return false;
  c.Enter();
  bool seen[kCount] = {};
  std::size_t payloadAt = 0;  // the offset of a payload read after the other members
  auto readPayload = [&](core::JsonCursor& at) {
    InText in{text, at};
    auto p = PayloadFrom(e.PayloadType, in);
    if (p) payload = std::move(*p);
    return static_cast<bool>(p);
  };
  while (c.More()) {
    std::string_view key = c.RawKey();
    if (key.find('\\') != std::string_view::npos) return false;
    int m = 0;
    while (m < kCount && key != kNames[m]) ++m;
    if (m == kCount) {
      // An unknown name is skipped, unless the readers would take it for a
      // known one.
      for (std::string_view name : kNames) {
        if (core::EqualFold(key, name)) return false;
      }
      if (c.Skip()) return false;
      continue;
    }
    if (seen[m]) return false;
    seen[m] = true;
    bool ok = true;
    switch (m) {
      case kVersion: ok = ScanInt(c, e.Version); break;
      case kID: ok = ScanMember(c, e.ID); break;
      case kType: ok = ScanMember(c, e.Type); break;
      case kPayloadType: ok = ScanMember(c, e.PayloadType); break;
      case kTimeStamp: ok = ScanMember(c, e.TimeStamp); break;
      case kUser: ok = ScanMember(c, e.User); break;
      case kHeaders: ok = ScanMember(c, e.Headers); break;
      default:
        // Its kind is known once "payloadType" has been read; usually it
        // comes first.
        if (seen[kPayloadType]) {
          ok = readPayload(c);
        } else {
          c.Peek();
          payloadAt = c.pos();
          ok = !c.Skip();
        }
        break;
    }
    if (!ok) return false;
  }
  if (!seen[kPayload] || e.Version > 2) return false;
  if (!payload) {
    core::JsonCursor at(text, payloadAt);
    if (!readPayload(at)) return false;
  }
  return true;
}

// The payload of an envelope read by ScanWritten: its text as it stands
// when that is exactly what its writer writes of it, else decoded.
struct EnvelopePayload {
  std::string_view written;
  PayloadPtr decoded;
};

// A string whose bytes are its text, or null (left empty).
bool WrittenView(core::JsonForm& f, std::string_view& out) {
  if (f.Expect("null")) return true;
  bool escaped = false;
  return f.String(out, escaped) && !escaped;
}

bool WrittenHeaders(core::JsonForm& f, std::vector<std::pair<std::string_view, std::string_view>>& out) {
  if (f.Expect("null")) return true;
  if (!f.Expect('{')) return false;
  if (f.Expect('}')) return true;
  out.reserve(8);  // a few headers, in one allocation
  do {
    std::string_view key, value;
    bool escaped = false;
    if (!f.String(key, escaped) || escaped || !f.Expect(':') || !f.String(value, escaped) || escaped) return false;
    out.emplace_back(key, value);
  } while (f.Expect(','));
  return f.Expect('}');
}

// The payload at `pos` of the event text, of the kind `type` names, with
// `pos` moved past it: held as it stands when in its writer's form, else
// checked (unless `end`, where it ends, is known: checked already) and
// decoded. False when it does not check or read, or fails validation.
bool ReadPayloadAt(std::string_view text, std::size_t& pos, std::size_t end, std::string_view type,
                   EnvelopePayload& out) {
  const std::size_t start = pos;
  if (type == "metric" || type == kMediaTypeMetric) {
    core::JsonForm f(text, pos);
    if (metric::ReadWritten(f, text, nullptr)) {
      pos = f.pos();
      out.written = text.substr(start, pos - start);
      return true;
    }
  }
  if (end != std::string_view::npos) {
    pos = end;
  } else if (!CheckValueAt(text, pos, core::kMaxJsonDepth - 1)) {  // one level below the envelope
    return false;
  }
  const std::string_view value = text.substr(start, pos - start);
  core::JsonCursor c(value);
  InText in{value, c};
  auto p = PayloadFrom(type, in);
  if (!p) return false;
  out.decoded = std::move(*p);
  return true;
}

// The envelope object read from an unchecked text whose tokens are in the
// compact form the writer writes (core::JsonForm: members in any order,
// each once, under their exact names; texts without escapes), with its
// payload, checking the text as it goes: false for anything else, and for
// a payload that does not read or validate.
bool ScanWritten(std::string_view text, PlainEnvelope& e, EnvelopePayload& payload) {
  core::JsonForm f(text);
  if (!f.Expect('{')) return false;
  bool seen[kCount] = {};
  std::size_t payloadAt = std::string_view::npos, payloadEnd = std::string_view::npos;
  do {
    std::string_view key;
    bool escaped = false;
    if (!f.String(key, escaped) || escaped || !f.Expect(':')) return false;
    int m = 0;
    while (m < kCount && key != kNames[m]) ++m;
    // Names the envelope does not have (or has under another case) are
    // left to the general way.
    if (m == kCount || seen[m]) return false;
    seen[m] = true;
    bool ok = true;
    switch (m) {
      case kVersion: ok = f.Int(e.Version); break;
      case kID: ok = WrittenView(f, e.ID); break;
      case kType: ok = WrittenView(f, e.Type); break;
      case kPayloadType: ok = WrittenView(f, e.PayloadType); break;
      case kTimeStamp: ok = WrittenView(f, e.TimeStamp); break;
      case kUser: ok = WrittenView(f, e.User); break;
      case kHeaders: ok = WrittenHeaders(f, e.Headers); break;
      default: {
        // Its kind is known once "payloadType" has been read.
        std::size_t pos = f.pos();
        if (seen[kPayloadType]) {
          ok = ReadPayloadAt(text, pos, std::string_view::npos, e.PayloadType, payload);
        } else {
          payloadAt = pos;
          ok = CheckValueAt(text, pos, core::kMaxJsonDepth - 1);
          payloadEnd = pos;
        }
        f = core::JsonForm(text, pos);
        break;
      }
    }
    if (!ok) return false;
  } while (f.Expect(','));
  if (!f.Expect('}') || text.find_first_not_of(" \t\n\r", f.pos()) != std::string_view::npos) return false;
  if (!seen[kPayload] || e.Version > 2) return false;
  if (payloadAt != std::string_view::npos) return ReadPayloadAt(text, payloadAt, payloadEnd, e.PayloadType, payload);
  return true;
}

std::optional<ZOLEvent> ScanObject(std::string_view text) {
  ZOLEvent e;
  PayloadPtr payload;
  if (!ScanEnvelope(text, e, payload)) return std::nullopt;
  SetPayload(e, std::move(payload));
  return e;
}

}  // namespace

core::Result<ZOLEvent> Event(std::string_view bytes) {
  if (bytes.empty()) return core::Error::New("emptyEventJSON");
  if (auto e = CheckText(bytes)) return e;
  return EventFromChecked(bytes);
}

core::Result<ZOLEvent> EventFromChecked(std::string_view checked) {
  // The common envelope object is read straight from the text; anything
  // else, errors included, takes the general way through a value.
  if (auto e = ScanObject(checked)) return std::move(*e);
  auto v = core::ParseJson(checked);
  if (!v) return v.error();
  return EventFromValue(*v);
}

// True when the body is exactly what MarshalJSON(false) writes of the
// envelope Event reads from it, and that envelope passes Validate and needs
// no routing key added: its members in their order, its texts and headers
// as they are written, its payload type the media type of its payload,
// which is in its writer's form (only metric payloads are read so). Such
// a body is its own text.
bool WrittenEnvelope(std::string_view body, const std::string* routingKey) {
  core::JsonForm f(body);
  std::int64_t version = 0;
  std::string_view id, type, stamp;
  bool escaped = false;
  if (!f.Expect(R"({"version":)") || !f.Int(version) || (version != 1 && version != 2) || !f.Expect(R"(,"id":)") ||
      !f.String(id, escaped) || id.empty() || !f.Expect(R"(,"type":)") || !f.String(type, escaped) || type.empty() ||
      !f.Expect(R"(,"payloadType":"application/vnd.zol.event.metric;version=1","timeStamp":)") ||
      !f.String(stamp, escaped) || stamp.empty() || !f.Expect(R"(,"user":)") || !f.String() ||
      !f.Expect(R"(,"headers":)")) {
    return false;
  }
  bool routed = routingKey == nullptr;
  if (!f.Expect("{}") && !f.TextMap([&](std::string_view name, std::string_view value) {
        if (name == kHeaderRoutingKey && !value.empty()) routed = true;
        return true;
      })) {
    return false;
  }
  return routed && f.Expect(R"(,"payload":)") && metric::ReadWritten(f, body, nullptr) && f.Expect('}') && f.End();
}

bool PlainEventText(std::string_view body, const std::string* routingKey, std::string& out) {
  // What the publishers of the suite send, usually.
  if (WrittenEnvelope(body, routingKey)) {
    out.assign(body);
    return true;
  }
  PlainEnvelope e;
  EnvelopePayload payload;
  if (!ScanWritten(body, e, payload)) return false;
  const PayloadPtr& p = payload.decoded;
  // What SetPayload tells the envelope.
  const std::string mediaType = p ? p->MediaType() : std::string(kMediaTypeMetric);
  std::string stamp;
  std::string_view timeStamp = e.TimeStamp;
  // The class is final: its type names it exactly, at less cost than a cast
  // that searches the hierarchy.
  if (p && typeid(*p) == typeid(ApplicationPayload)) {
    static_cast<ApplicationPayload&>(*p).Type = std::string(e.Type);
    auto [t, err] = Time(e.TimeStamp);
    if (!err) timeStamp = stamp = TimeStamp(t);
  }
  // The headers as the map has them: in order of their names, the last of
  // repeated names.
  auto& headers = e.Headers;
  std::stable_sort(headers.begin(), headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (kept > 0 && headers[kept - 1].first == headers[i].first) {
      headers[kept - 1] = headers[i];
    } else {
      headers[kept++] = headers[i];
    }
  }
  headers.resize(kept);
  if (routingKey != nullptr) {
    auto at = std::lower_bound(headers.begin(), headers.end(), kHeaderRoutingKey,
                               [](const auto& h, std::string_view k) { return h.first < k; });
    if (at == headers.end() || at->first != kHeaderRoutingKey) {
      headers.emplace(at, kHeaderRoutingKey, *routingKey);
    } else if (at->second.empty()) {
      at->second = *routingKey;
    }
  }
  // ZOLEvent::Validate.
  if (e.ID.empty() || timeStamp.empty() || e.Type.empty() || (e.Version != 1 && e.Version != 2)) return false;

  std::string decoded;
  std::string_view payloadText = payload.written;
  if (p) {
    core::JsonWriter w(false);
    w.Reserve(body.size());  // the payload's text is not longer than the body's, usually
    if (!p->WriteJSON(w)) return false;
    auto text = w.TakeFinished();
    if (!text) return false;
    decoded = std::move(*text);
    payloadText = decoded;
  }
  // ZOLEvent::WriteJSON, compact.
  out.clear();
  out.reserve(body.size() + 64);
  out.append("{\"version\":");
  out.append(std::to_string(e.Version));
  const std::pair<std::string_view, std::string_view> texts[] = {
      {",\"id\":", e.ID},        {",\"type\":", e.Type},       {",\"payloadType\":", mediaType},
      {",\"timeStamp\":", timeStamp}, {",\"user\":", e.User}};
  for (const auto& [key, text] : texts) {
    out.append(key);
    core::AppendJsonString(out, text);
  }
  out.append(",\"headers\":{");
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (i > 0) out.push_back(',');
    core::AppendJsonString(out, headers[i].first);
    out.push_back(':');
    core::AppendJsonString(out, headers[i].second);
  }
  out.append("},\"payload\":");
  out.append(payloadText);
  out.push_back('}');
  return true;
}

core::Result<ZOLEvent> EventFromValue(const JSONValue& v) {
  if (v.is_array()) {
    if (v.size() != 2) {
      return core::Error::New("invalid event. Array of length " + std::to_string(v.size()) + " instead of 2");
    }
    const JSONValue& cls = v[0];
    if (cls.is_string() && cls.get_ref<const std::string&>() == kTaggedEventClass) return FromTagged(v[1]);
    return core::Error::New("invalid ZOL event. Unsupported event class: " +
                            (cls.is_string() ? cls.get<std::string>() : std::string()));
  }
  return FromObject(v);
}

std::string_view ExchangePayloadType(std::string_view exchange) {
  static constexpr std::pair<std::string_view, std::string_view> eventTypes[] = {
      {"zol.log", "log"},       {"zol.metric", "metric"}, {"zol.notification", "notification"},
      {"zol.ledger", "ledger"}, {"zol.application.topic", "application"}};
  for (const auto& [ex, type] : eventTypes) {
    if (ex == exchange) return type;
  }
  return {};
}

core::Result<PayloadPtr> Payload(std::string_view payloadType, std::string_view bytes) {
  if (auto e = CheckText(bytes)) return e;
  return PayloadFromChecked(payloadType, bytes);
}

PayloadPtr WrittenPayload(std::string_view payloadType, std::string_view text, std::size_t* length) {
  if (payloadType != "metric" && payloadType != kMediaTypeMetric) return nullptr;
  return metric::WrittenPayload::Of(text, length);
}

core::Result<PayloadPtr> PayloadFromChecked(std::string_view payloadType, std::string_view checked) {
  core::JsonCursor c(checked);
  InText in{checked, c};
  if (auto p = PayloadFrom(payloadType, in)) return p;
  auto v = core::ParseJson(checked);
  if (!v) return v.error();
  return PayloadFromValue(payloadType, *v);
}

}  // namespace event::parse
