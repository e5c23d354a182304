// Turns the text of one event (a JSON envelope object or the type-tagged
// two-element array form) into an envelope with a typed, validated payload.
// Stateless: safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "common/core/result.h"
#include "common/event/event.h"

namespace event::parse {

// The envelope read from `bytes`. Only the payload is validated here, not
// the envelope's own members (consumers call ZOLEvent::Validate).
core::Result<ZOLEvent> Event(std::string_view bytes);

// Decodes `bytes`, exactly one JSON value with nothing but white space after
// it, as the payload kind that `payloadType` names (a short type name or a
// media type; any other text gives an application payload carrying that
// text as its media type), then validates it.
core::Result<PayloadPtr> Payload(std::string_view payloadType, std::string_view bytes);

// Event and Payload for a value already read (by core::ParseJson or a
// reader with the same rules).
core::Result<ZOLEvent> EventFromValue(const JSONValue& value);
core::Result<PayloadPtr> PayloadFromValue(std::string_view payloadType, const JSONValue& value);

// Event and Payload for the text of one value that has been checked as
// core::ParseJson checks it already (core::ValueStream::ReadView gives such
// texts): the same results, without the second check.
core::Result<ZOLEvent> EventFromChecked(std::string_view checked);
core::Result<PayloadPtr> PayloadFromChecked(std::string_view payloadType, std::string_view checked);

// The payload of the kind `payloadType` names, as Payload reads and
// validates it, when `text` (unchecked) is exactly the compact JSON that
// the payload's writer writes of it: then held as that text (see
// metric::WrittenPayload). Nothing for any other text, and for the kinds
// not held so (all but metric payloads); Payload reads those. With
// `length`, the text may go on after the payload: its length is stored
// there.
PayloadPtr WrittenPayload(std::string_view payloadType, std::string_view text, std::size_t* length = nullptr);

// For an event text (not checked yet) that is an envelope object in the
// compact form the writer writes, its members in any order and its texts
// without escapes: what Event then gives, with the header "routing-key"
// set to `*routingKey` (when given) where it is missing or empty, when it
// passes Validate: its MarshalJSON(false) into `out`, made without the
// envelope in between (a payload already in its writer's form is copied as
// it stands). The text is checked as it is read. False, `out` unspecified,
// for any other text or outcome; the caller then takes the general way,
// which words what failed.
bool PlainEventText(std::string_view body, const std::string* routingKey, std::string& out);

// The payload type tied to an AMQP exchange ("zol.metric" -> "metric", ...,
// "zol.application.topic" -> "application"); "" for any other exchange.
std::string_view ExchangePayloadType(std::string_view exchange);

}  // namespace event::parse
