// Comparing the two ways an event or payload text is read: Event and
// Payload (straight from the text where they can) against the reading
// through a value.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>

#include "common/core/json.h"
#include "common/event/decode.h"
#include "common/event/parse/parse.h"

namespace event::parse {

// Event(bytes) read through a value only.
inline core::Result<ZOLEvent> EventThroughValue(std::string_view bytes) {
  if (bytes.empty()) return core::Error::New("emptyEventJSON");
  auto v = core::ParseJson(bytes);
  if (!v) return v.error();
  return EventFromValue(*v);
}

// Payload(type, bytes) read through a value only.
inline core::Result<PayloadPtr> PayloadThroughValue(std::string_view type, std::string_view bytes) {
  auto v = core::ParseJson(bytes);
  if (!v) return v.error();
  return PayloadFromValue(type, *v);
}

// Everything a payload reading gave, as one text.
inline std::string PayloadOutcome(const core::Result<PayloadPtr>& r) {
  if (!r) return "error: " + r.error().text();
  const ZOLEventPayload& p = **r;
  auto json = p.MarshalJSON();
  return std::string(typeid(p).name()) + "|" + p.String() + "|" + p.MediaType() + "|" + p.PayloadType() + "|" +
         (json ? *json : "write error: " + json.error().text());
}

// Everything a reading gave, as one text: the error, or every envelope
// member with the payload's kind, text form, media type and JSON.
inline std::string EventOutcome(const core::Result<ZOLEvent>& r) {
  if (!r) return "error: " + r.error().text();
  const ZOLEvent& e = *r;
  std::string s = std::to_string(e.Version) + "|" + e.ID + "|" + e.Type + "|" + e.PayloadType + "|" +
                  e.TimeStamp + "|" + e.User + "|" + MapText(e.Headers) + "|";
  if (e.Payload) {
    const ZOLEventPayload& p = *e.Payload;
    s += std::string(typeid(p).name()) + "|" + p.String() + "|" + p.MediaType() + "|" + p.PayloadType() + "|";
  }
  auto json = e.MarshalJSON();
  return s + (json ? *json : "write error: " + json.error().text());
}

}  // namespace event::parse
