// The notification formatters; all but the JSON ones read the base record.
#include "common/event/format/notificationformat.h"

#include "common/core/text.h"
#include "common/event/format/internal.h"

namespace event::format {

// Text comes back unchanged when colour is off or Colors has no entry for the level. `colored` is
// reset first, so it is valid on each path, and it stays false while ColorSuppressed() holds even
// though Colorize was called.
std::string NotificationColorFormatter::Colored(notification::Level l, std::string_view text, bool* colored) const {
  if (colored != nullptr) *colored = false;
  if (IsColor()) {
    auto it = Colors.find(l);
    if (it != Colors.end()) {
      if (colored != nullptr) *colored = !ColorSuppressed();
      return Colorize(it->second, text);
    }
  }
  return std::string(text);
}

// A ZOLEventPayload is written with its own members; AsBase() would reduce it to the base record,
// which is what other payloads get.
std::string NotificationJSON::Format(const notification::Payload& p) const {
  if (const auto* whole = dynamic_cast<const ZOLEventPayload*>(&p)) return PayloadJSON(*whole, Pretty);
  return PayloadJSON(p.AsBase(), Pretty);
}

std::string NotificationBlock::Format(const notification::Payload& p) const {
  notification::BasePayload b = p.AsBase();
  bool colored = false;
  std::string level = Colored(b.Level, notification::ToString(b.Level), &colored);
  // Right-aligns short names to five characters, so a four-letter level gets one leading space.
  // Coloured text is left alone because its size no longer equals the visible width.
  if (!colored && level.size() < 5) level.insert(0, 5 - level.size(), ' ');
  std::string out = "[" + level + "] " + TimeStamp(Time(b.TimeStamp).first);
  for (const std::string* line : {&b.Category, &b.Type, &b.Source, &b.Message}) out += "\n\t" + *line;
  for (const auto& [k, v] : b.Properties) out += "\n\t" + k + " : " + v;
  // An empty message with no properties would otherwise leave a trailing "\n\t".
  return core::TrimSpace(out);
}

std::string NotificationLine::Format(const notification::Payload& p) const {
  notification::BasePayload b = p.AsBase();
  std::string level = core::ToUpper(notification::ToString(b.Level));
  // A record without a hostname still gets the brackets, as "[]", so the fields keep their
  // positions.
  auto host = b.Properties.find("hostname");
  return Colored(b.Level, level) + " " + Time(b.TimeStamp).first.Format(kMillisLayout) + " [" +
         b.Source + "] [" + (host == b.Properties.end() ? "" : host->second) + "] " + b.Message;
}

std::string NotificationMessage::Format(const notification::Payload& p) const {
  notification::BasePayload b = p.AsBase();
  return Colored(b.Level, b.Message);
}

}  // namespace event::format
