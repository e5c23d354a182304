// The payload contract every record kind implements, the media types and
// envelope header names, and payload properties. Light on purpose: the
// record kinds (and the logger through the log record) include this, not
// the JSON library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/core/result.h"

namespace core {
class JsonWriter;
class JsonCursor;
}

namespace event {

// Any JSON value held by a payload.
using JSONValue = nlohmann::json;

// The media-type family.
inline constexpr std::string_view kContentType = "application/vnd.zol.event";
inline constexpr std::string_view kMediaTypeLog = "application/vnd.zol.event.log;version=1";
inline constexpr std::string_view kMediaTypeMetric = "application/vnd.zol.event.metric;version=1";
inline constexpr std::string_view kMediaTypeLedger = "application/vnd.zol.event.ledger;version=1";
inline constexpr std::string_view kMediaTypeNotification =
    "application/vnd.zol.event.notification;version=1";
inline constexpr std::string_view kMediaTypeDirected =
    "application/vnd.zol.event.notification.directed;version=1";
inline constexpr std::string_view kMediaTypeDirectedMail =
    "application/vnd.zol.event.notification.directed.mail;version=1";
inline constexpr std::string_view kMediaTypeThreshold =
    "application/vnd.zol.event.notification.threshold;version=1";

// Envelope header names.
inline constexpr std::string_view kHeaderTenant = "__tenant";
inline constexpr std::string_view kHeaderSource = "zol-event-source";
inline constexpr std::string_view kHeaderDeploymentID = "zol-deployment-id";
inline constexpr std::string_view kHeaderContentType = "zol-content-type";
inline constexpr std::string_view kHeaderPublishedTimestamp = "zol-published-timestamp";
inline constexpr std::string_view kHeaderRoutingKey = "routing-key";

// The free properties of a payload, written under "properties" (left out
// when empty), keys in ascending order.
using Properties = std::map<std::string, std::string>;

// "[k1:v1, k2:v2]"; "[]" for an empty map.
std::string PropertiesString(const Properties& p);

// The properties every payload constructor starts with: "hostname" and, when
// the node-name source gives one, "consulNodeName".
Properties DefaultPayloadProperties();
// The same without the copy: a reference to this thread's cached answer,
// valid until its next call, or to `spare` filled in when the thread's
// cache is already gone (in its last destructors). With `version`, the
// answer's version is stored there: it is the same number (never 0) for as
// long as the thread's answer stays the same, and 0 for `spare`.
const Properties& CachedDefaultPayloadProperties(Properties& spare, std::uint64_t* version = nullptr);

// Checks the keys of a property map (each one a valid property key);
// values are not checked. The error carries the translated message.
core::Result<void> ValidateProperties(const Properties& p);
// True for a key ValidateProperties takes: at most 32 bytes, IsValidKey.
bool ValidPropertyKey(std::string_view key);

// The payload contract.
class ZOLEventPayload {
 public:
  virtual ~ZOLEventPayload() = default;

  virtual std::string MediaType() const = 0;
  virtual std::string PayloadType() const = 0;
  virtual std::int64_t PayloadVersion() const = 0;
  // The payload's part of the routing key.
  virtual std::string RoutingKey() const = 0;
  // No error when the payload is acceptable.
  virtual core::Result<void> Validate() const = 0;

  // Writes the payload's JSON value into `w` (members in declared order).
  // Errors are recorded in the writer or returned.
  virtual core::Result<void> WriteJSON(core::JsonWriter& w) const = 0;

  // The record in its default text form with member names:
  // "&{Version:1 TimeStamp:... Level:info ...}".
  virtual std::string String() const = 0;

  // A deep copy.
  virtual std::shared_ptr<ZOLEventPayload> Clone() const = 0;

  // The payload's JSON text, compact or indented.
  core::Result<std::string> MarshalJSON(bool indent = false) const;
};

using PayloadPtr = std::shared_ptr<ZOLEventPayload>;

// What a record kind knows of itself for the members below: its member
// table and the names its read errors carry. Specialised next to each
// record, in its .cpp, with the members' definitions instantiated there:
//
//   static const Members<R>& members();
//   static constexpr std::string_view kReadName;       // ReadMembers's `what`
//   static constexpr std::string_view kUnmarshalName;  // UnmarshalRecord's
template <typename R>
struct RecordTraits;

// The members every record kind has alike, all walking its member table.
// `Self` derives from this; `Base` is the payload it extends.
template <typename Self, typename Base = ZOLEventPayload>
class RecordPayload : public Base {
 public:
  core::Result<void> WriteJSON(core::JsonWriter& w) const override;
  std::string String() const override;
  std::shared_ptr<ZOLEventPayload> Clone() const override {
    return std::make_shared<Self>(static_cast<const Self&>(*this));
  }

  // Decodes one JSON object (exactly one value, nothing after it).
  core::Result<void> UnmarshalJSON(std::string_view text);
  // Decodes an already read JSON value; assigns the `Self` part only, so a
  // larger record keeps its own members.
  core::Result<void> FromJSON(const JSONValue& v);
};

// A record whose table can also be read straight from the text.
template <typename Self>
class ScannedRecordPayload : public RecordPayload<Self> {
 public:
  // FromJSON straight from the text at the cursor; false (the payload left
  // as it was) when the text is not in the plain form, see ScanMembers.
  bool ScanJSON(core::JsonCursor& c);
};

}  // namespace event
