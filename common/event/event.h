// The event envelope every program exchanges, the payload contract, the
// free-form application payload, payload properties and the event time-stamp
// layout.
//
// JSON values inside payloads (application bodies, metric values, threshold
// values) are nlohmann::json values whose objects keep their members in
// ascending key order. Integers read from text that fit 64 bits keep their
// exact value (and so their digits when written again); other numbers are
// doubles, written in the shortest text that reads back the same.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/core/json.h"
#include "common/event/payload.h"
#include "common/core/result.h"
#include "common/core/timefmt.h"

namespace event {

// The payload of every type the library does not know: any JSON value.
class ApplicationPayload final : public ZOLEventPayload {
 public:
  ApplicationPayload() = default;
  ApplicationPayload(std::string type, std::string mediaType, JSONValue body)
      : Type(std::move(type)), Body(std::move(body)), mediaType_(std::move(mediaType)) {}

  std::string Type;  // the application's type name
  JSONValue Body;    // any JSON value

  std::string MediaType() const override { return mediaType_; }
  void SetMediaType(std::string mt) { mediaType_ = std::move(mt); }
  std::string PayloadType() const override { return Type; }
  // "version" of the third element of a type-tagged list body, else 0.
  std::int64_t PayloadVersion() const override;
  std::string RoutingKey() const override { return "application." + Type; }
  core::Result<void> Validate() const override { return core::Ok(); }
  // An object body is written after UnJava (of a copy: the payload itself is
  // left as it is, so writing is safe from several threads); any other body
  // is refused with "unsupported application payload: %+v".
  core::Result<void> WriteJSON(core::JsonWriter& w) const override;
  std::string String() const override;
  std::shared_ptr<ZOLEventPayload> Clone() const override {
    return std::make_shared<ApplicationPayload>(*this);
  }

  // Reads exactly one JSON value as the body (numbers become doubles); the
  // media type is kept.
  core::Result<void> UnmarshalJSON(std::string_view text);

 private:
  std::string mediaType_;  // never written
};

// Unwraps [class name, non-text value] pairs in the members of an object,
// recursing into member objects but not into lists or unwrapped values.
void UnJava(JSONValue& obj);

// The envelope. Members are written in this order, none left out.
struct ZOLEvent {
  std::int64_t Version = 0;
  std::string ID;
  std::string Type;
  std::string PayloadType;
  std::string TimeStamp;
  std::string User;
  std::map<std::string, std::string> Headers;
  PayloadPtr Payload;  // may be null

  // The routing key under which the envelope is published.
  std::string RoutingKey() const;
  // The envelope's own members (not the payload); the fixed texts
  // "missing required field: id|timeStamp|type", "unsupported event version: %d".
  core::Result<void> Validate() const;
  // Writes the envelope's JSON object into `w`.
  core::Result<void> WriteJSON(core::JsonWriter& w) const;
  // The envelope's JSON text, compact or indented.
  core::Result<std::string> MarshalJSON(bool indent = false) const;
};

// The envelope decoded before its payload type is known: the payload is kept
// as its raw JSON text.
struct ZOLGenericEvent : ZOLEvent {
  std::string RawPayload;
};

// A new envelope around `payload` (may be null): version 2, a random UUID, the
// current time, the process user, the identity headers. Never fails.
core::Result<ZOLEvent> New(PayloadPtr payload);
core::Result<ZOLEvent> NewEvent(PayloadPtr payload);
// New into an envelope made before, for a caller that makes one envelope
// after another: `e` becomes what New(payload) gives (its headers those
// New sets and no other), keeping the room of its texts and the header
// entries it had already.
void Renew(ZOLEvent& e, PayloadPtr payload);

// A random (version 4) UUID in its 36-character lower-case form.
std::string NewUUID();

// The event time-stamp layout: 2018-03-02T15:10:57.123456-05:00 (six
// fraction digits truncated, numeric offset, UTC as +00:00), in the time's
// own zone.
std::string TimeStamp(const core::Time& t);
// TimeStamp of the current time in the local zone.
std::string TimeStampNow();
// Appends TimeStampNow() to `out`.
void AppendTimeStampNow(std::string& out);
// True when the text has exactly the event time-stamp shape (six fraction
// digits and a numeric offset with a colon; "Z" is refused).
bool IsEventTimeStamp(std::string_view text);
// Reads RFC 3339 (any fraction length, "Z" or a numeric offset with colon).
// When the text does not read: the current time with the reading error.
std::pair<core::Time, core::Error> Time(std::string_view text);

// Package state: the process user (user-database name of the real uid, the
// decimal uid when the lookup fails) and the deployment id (present when the
// deployment information could be read), both fixed on first use.
const std::string& UserID();
const std::optional<std::string>& DeploymentID();

// The source of the Consul node name for DefaultPayloadProperties: a name
// and an error. The default asks the Consul access; tests set their own.
// Passing an empty function restores the default. Guarded; safe from any
// thread, but meant to be set at start-up.
using NodeNameSource = std::function<std::pair<std::string, core::Error>()>;
void SetNodeNameSource(NodeNameSource source);

}  // namespace event
