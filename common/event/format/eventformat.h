// Text renderings of whole events and of raw event bytes.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/event/event.h"
#include "common/event/format/formatter.h"

namespace event::format {

class EventFormatter {
 public:
  virtual ~EventFormatter() = default;
  virtual std::string Format(const ZOLEvent& e) const = 0;
};

class RawFormatter {
 public:
  virtual ~RawFormatter() = default;
  virtual std::string FormatRaw(std::string_view bytes) const = 0;
};

// Appends the envelope's compact JSON text to `out`, byte for byte as
// e.MarshalJSON(false) writes it, with its errors; on an error `out` may
// hold part of the text. The payload is written first through `payload`
// (reset here), which a caller writing many envelopes keeps, and its room
// with it; the envelope's own members are appended around it with their
// names and punctuation as fixed text.
core::Result<void> AppendCompactEnvelope(std::string& out, const ZOLEvent& e, core::JsonWriter& payload);

const Registry<EventFormatter>& EventFormatters();
const Registry<RawFormatter>& RawFormatters();

// --- Event and raw formatters ---------------------------------------------

class RawFormat final : public EventFormatter, public RawFormatter {
 public:
  std::string Format(const ZOLEvent& e) const override;
  std::string FormatRaw(std::string_view bytes) const override { return std::string(bytes); }
};

class JSONFormat final : public EventFormatter, public RawFormatter {
 public:
  explicit JSONFormat(bool pretty = false) : Pretty(pretty) {}
  std::string Format(const ZOLEvent& e) const override;
  std::string FormatRaw(std::string_view bytes) const override;
  bool Pretty;
};

class FlatJSONFormat final : public EventFormatter, public RawFormatter {
 public:
  explicit FlatJSONFormat(bool pretty = true) : Pretty(pretty) {}
  std::string Format(const ZOLEvent& e) const override;
  std::string FormatRaw(std::string_view bytes) const override;
  bool Pretty;
};

}  // namespace event::format
