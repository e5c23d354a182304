#include "eventsub/basichandler.h"

#include "common/core/text.h"

namespace eventsub {

core::Result<formatConfig> getFormatConfig(std::string_view format, bool array, bool arrays) {
  formatConfig cfg;
  cfg.formatter = event::format::Lookup(event::format::RawFormatters(), format);
  if (cfg.formatter == nullptr) return core::Error::New(core::Sprintf("invalid format: [%s]", format));
  if (arrays) {
    cfg.header = "[[\n";
    cfg.separator = ",\n";
    cfg.footer = "\n]]\n";
  } else if (array) {
    cfg.header = "[\n";
    cfg.separator = ",\n";
    cfg.footer = "\n]\n";
  }
  return cfg;
}

void basicHandler::write(std::string_view text) {
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  out_.clear();  // a failed write is not looked at, and must not stop later ones
}

void basicHandler::Idle() {
  out_.flush();
  out_.clear();
}

core::Result<void> basicHandler::Start() {
  write(formatCfg_.header);
  Idle();
  return core::Ok();
}

core::Result<void> basicHandler::Event(std::string_view bytes) {
  std::string text = formatCfg_.formatter->FormatRaw(bytes);
  if (formatCfg_.separator.empty() || count_ == 0) {
    if (text.empty() || text.back() != '\n') text += '\n';
    write(text);
  } else {
    write(formatCfg_.separator);
    write("\n");
    write(text);
  }
  ++count_;
  return core::Ok();
}

core::Result<void> basicHandler::Shutdown() {
  write("\n");
  write(formatCfg_.footer);
  Idle();
  return core::Ok();
}

}  // namespace eventsub
